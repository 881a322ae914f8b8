/*
 * Turns the command line into SimOptions and prints the help, both from one table of options.
 * Reading runs in two stages: each option's handler stores its value as the arguments are met, and
 * Resolve then creates one device per address and spreads the per-device values over them. The
 * delay lets options come in any order, since --temperature may stand before the --address list it
 * is matched against. A bad value, name or combination ends the parse with an OptionError that
 * says what was wrong.
 */
#include "SimOptions.h"

#include "Frames.h"
#include "LineVocabulary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace movara::sim {
namespace {

// Both limits are allowed values. The text must be the number and nothing else: from_chars skips
// no leading space and takes no plus sign, so ' 5' and '+5' are refused.
long long ParseInteger(const std::string& option, const std::string& text, long long low,
                       long long high)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Stopping before the end catches trailing text such as '5x', and ec catches a number too
    // large for long long. Callers cast the result to narrower types and rely on this range check
    // for it to fit.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw OptionError(option + ": '" + text + "' is not an integer from " +
                          std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// A decimal value in the unit the operator thinks in, held as tenths like the device holds it.
long ParseTenths(const std::string& option, const std::string& text, long low, long high)
{
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Rounds to the nearest tenth, halves away from zero: 23.5 becomes 235, and 23.54 becomes
    // 235.4 and then 235.
    const double tenths = std::round(value * 10);
    // The limits are in tenths, like the rounded value, so limits of -32768 and 32767 accept
    // -3276.8 to 3276.7. from_chars also reads 'inf' and 'nan'; the isfinite test is needed for
    // nan, which passes both range comparisons because each of them is false for it.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) ||
        tenths < low || tenths > high) {
        char range[64];
        // The limits are turned back into the operator's unit, so the message speaks of the
        // numbers that were typed.
        std::snprintf(range, sizeof range, "%.1f to %.1f", low / 10.0, high / 10.0);
        throw OptionError(option + ": '" + text + "' is not a number from " + range);
    }
    return static_cast<long>(tenths);
}

// Empty items are kept: '1,,2' gives three, '1,' gives two, and an empty text gives one empty
// item, so the result is never empty. Whether an empty item is acceptable is left to whoever
// parses it.
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // For the last item end is npos; the count is then larger than what is left, and substr
        // stops at the end of the text.
        items.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return items;
        start = end + 1;
    }
}

// The line's vocabulary, its message behind the option's name.
template <typename Parse>
auto Word(const std::string& option, Parse parse)
{
    // VocabularyError is turned into OptionError so that whoever calls the option parser has one
    // kind of exception to expect for a bad value. Other exceptions pass through unchanged.
    try {
        return parse();
    } catch (const VocabularyError& e) {
        throw OptionError(option + ": " + e.what());
    }
}

std::vector<std::uint8_t> ParseAddressList(const std::string& option, const std::string& text)
{
    return Word(option, [&text] { return ParseAddresses(text, Allowed::Devices); });
}

// Gives the index that the baud register holds, not the rate: 9600 is index 3 in the list 1200,
// 2400, 4800, 9600, 19200.
std::uint16_t ParseBaud(const std::string& option, const std::string& text)
{
    return static_cast<std::uint16_t>(Word(option, [&text] { return ParseBaudIndex(text); }));
}

std::uint16_t ParseParity(const std::string& option, const std::string& text)
{
    return static_cast<std::uint16_t>(Word(option, [&text] { return ParseParityIndex(text); }));
}

// One entry of the option table: what --help shows and what the parser does with the value.
struct OptionInfo {
    // Written with its dashes, since Find compares it with the argument as typed.
    const char* name;
    // Also steers the parser: with a text here the option must have a value, with nullptr it must
    // not have one.
    const char* value; // nullptr for a flag
    const char* help;  // lines after the first are indented under it
    // Gets an empty value for a flag, and refuses a value by throwing OptionError. It receives the
    // option's name so that one helper can word the message for many options.
    std::function<void(const std::string& option, const std::string& value)> apply;
};

// Per-device values: one value for every device, or one per address, in the order of --address.
using DeviceSetter = std::function<void(DeviceConfig&, const std::string& option, const std::string& value)>;

// A per-device option as given, applied once the addresses are known.
struct PerDeviceValues {
    // Finds an earlier use of the same option, and opens the message when the values turn out to
    // be bad.
    std::string option;
    // Still text: these are parsed when Resolve calls set, so a bad number is reported only after
    // the whole command line has been read.
    std::vector<std::string> values;
    DeviceSetter set;
};

// The options, their help and what they set; read in full before the devices are made. The
// handlers point into the table, so it stays where it was made.
struct OptionTable {
    SimOptions options;
    // Address 1 unless --address replaces the whole list. Its order is the order of the devices
    // and of every comma-separated value list.
    std::vector<std::uint8_t> addresses{1};
    // Kept aside until Resolve, because --address may come later on the command line and the two
    // must be compared.
    std::vector<std::uint8_t> silentAddresses;
    // This and the next two hold for every device; they wait here because no device exists while
    // options are being read.
    bool allSilent = false;
    bool silentAfterWrite = false;
    Field storeWrong = Field::None;
    std::vector<PerDeviceValues> perDevice;
    std::vector<OptionInfo> accepted;

    // Declaring these also leaves the type without a move constructor, so the handlers' captured
    // this and references cannot end up pointing to a table that was moved away.
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // The last of repeated options counts.
    void PerDevice(const std::string& option, const std::string& value, DeviceSetter setter)
    {
        // The earlier entry is removed whole, so '--temperature 20,21 --temperature 22' leaves the
        // single value 22 for all devices. Values that were replaced are never parsed.
        std::erase_if(perDevice, [&option](const PerDeviceValues& p) { return p.option == option; });
        perDevice.push_back({option, SplitAt(value, ','), std::move(setter)});
    }

    OptionTable()
    {
        // A lambda that captures o by reference refers to the options member itself, not to this
        // local name, so the handlers stay usable after the constructor has returned.
        SimOptions& o = options;
        // Wraps a setter for one device into a handler for the table. The handler stores the text
        // and the setter, and the setter runs later, once for each device.
        const auto perDeviceOption = [this](DeviceSetter setter) {
            return [this, setter](const std::string& option, const std::string& value) {
                PerDevice(option, value, setter);
            };
        };
        accepted = {
            {"--port", "DEVICE", "serve a serial device instead of a pseudo-terminal",
             [&o](const auto&, const auto& v) {
                 // An empty port means that no device was asked for, so '--port=' would otherwise
                 // silently serve a pseudo-terminal.
                 if (v.empty())
                     throw OptionError("--port: the device path is empty");
                 o.port = v;
             }},
            {"--listen", "tcp:[HOST:]PORT|mbtcp:[HOST:]PORT",
             "serve TCP clients instead of a line, one at a time: raw\n"
             "RTU frames (tcp:), as a serial server in transparent mode,\n"
             "or Modbus TCP (mbtcp:), as a gateway to the devices; HOST\n"
             "is 127.0.0.1 unless given ([::1] for IPv6), PORT 0 takes a\n"
             "free one; the first line printed is the address to connect\n"
             "to (tcp://127.0.0.1:5020)",
             [&o](const auto& option, const auto& v) {
                 try {
                     // Syntax errors are rethrown as OptionError for the same reason as in Word:
                     // the caller deals with one exception type.
                     o.listen = ParseListenAddress(v);
                 } catch (const PortSyntaxError& e) {
                     throw OptionError(option + ": " + e.what());
                 }
             }},
            {"--address", "LIST",
             "device addresses, 1..247, a list with ranges (1,5,9-12):\n"
             "one transmitter each, with registers of its own; an\n"
             "address given twice is refused (default 1)",
             [this](const auto& option, const auto& v) { addresses = ParseAddressList(option, v); }},
            {"--baud", "RATE", "1200, 2400, 4800, 9600 or 19200 (default 9600)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 d.state.baudIndex = ParseBaud(option, v);
             })},
            {"--parity", "N|O|E", "line parity, 8 data bits, 1 stop bit (default N)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 d.state.parityIndex = ParseParity(option, v);
             })},
            {"--temperature", "X", "temperature in degrees C (default 23.5)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 // The limits are those of a signed 16-bit register, so the cast keeps every
                 // accepted value, from -3276.8 to 3276.7 degrees.
                 d.state.temperature = static_cast<std::int16_t>(ParseTenths(option, v, -32768, 32767));
             })},
            {"--humidity", "X", "relative humidity in % (default 56.0)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 // The humidity register is unsigned, hence a lower limit of 0 and an upper one of
                 // 6553.5. Values above 100 % are accepted.
                 d.state.humidity = static_cast<std::uint16_t>(ParseTenths(option, v, 0, 65535));
             })},
            {"--temp-cal", "X", "temperature calibration (default 0)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 d.state.temperatureCalibration = static_cast<std::int16_t>(
                     ParseTenths(option, v, kLowestCalibrationTenths, kHighestCalibrationTenths));
             })},
            {"--hum-cal", "X", "humidity calibration (default 0)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 d.state.humidityCalibration = static_cast<std::int16_t>(
                     ParseTenths(option, v, kLowestCalibrationTenths, kHighestCalibrationTenths));
             })},
            {"--firmware", "N", "firmware version register, -32768..32767 (default 105)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 d.state.version = static_cast<std::int16_t>(ParseInteger(option, v, -32768, 32767));
             })},
            {"--reply-address", "ff|own", "address byte of a find-address reply (default ff)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 if (v != "ff" && v != "FF" && v != "own")
                     throw OptionError(option + ": '" + v + "' is not ff or own");
                 // Set in both cases, so 'ff' in a list such as 'own,ff' gives the second device
                 // its own setting.
                 d.behaviour.replyOwnAddress = v == "own";
             })},
            {"--silent", nullptr, "receive (and log) requests but never act or answer",
             [this](const auto&, const auto&) { allSilent = true; }},
            {"--silent-address", "LIST", "only these of the addresses are silent",
             [this](const auto& option, const auto& v) {
                 silentAddresses = ParseAddressList(option, v);
             }},
            {"--exception", "CODE", "answer every addressed request with exception CODE",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 // 0 is refused because in Behaviour it stands for no exception at all.
                 d.behaviour.exceptionCode = static_cast<std::uint8_t>(ParseInteger(option, v, 1, 255));
             })},
            {"--drift", "PER_MIN",
             "the measurements move this much a minute from the\n"
             "start, in degrees C and % (default 0)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 // Kept in tenths a minute to match the measurements: 0.5 becomes 5. It may be
                 // negative, for falling readings, down to -10000.0.
                 d.readings.driftPerMinute = ParseTenths(option, v, -100000, 100000);
             })},
            {"--jitter", "X",
             "each reading adds noise spread evenly over -X..X, in\n"
             "degrees C and % (default 0; --seed makes it repeatable)",
             perDeviceOption([](DeviceConfig& d, const auto& option, const auto& v) {
                 // The half-width of the noise in tenths: 0.3 is held as 3, for noise from -3 to 3
                 // tenths. A negative width is refused.
                 d.readings.jitter = ParseTenths(option, v, 0, 10000);
             })},
            {"--store-wrong", "FIELD",
             "acknowledge a write of FIELD as sent but store another\n"
             "value: address (the next one), baud or parity (the next\n"
             "index), temp-cal or hum-cal (0.5 lower)",
             [this](const auto& option, const auto& v) {
                 static const std::map<std::string, Field> kFields{
                     {"address", Field::Address},
                     {"baud", Field::Baud},
                     {"parity", Field::Parity},
                     {"temp-cal", Field::TemperatureCalibration},
                     {"hum-cal", Field::HumidityCalibration}};
                 // The match is exact and case counts, so 'Baud' is refused. One field is held at
                 // a time, and a later --store-wrong replaces the earlier one.
                 const auto field = kFields.find(v);
                 if (field == kFields.end())
                     throw OptionError(option + ": '" + v +
                                       "' is not one of address, baud, parity, temp-cal, hum-cal");
                 storeWrong = field->second;
             }},
            {"--silent-after-write", nullptr,
             "acknowledge the first write that takes effect, then\n"
             "answer nothing more",
             [this](const auto&, const auto&) { silentAfterWrite = true; }},
            {"--any-baud", nullptr,
             "answer at any baud rate; by default a request the master\n"
             "sent at another rate than the device's is ignored (and\n"
             "logged as IGNORED)",
             [&o](const auto&, const auto&) { o.lineCheck.baud = false; }},
            {"--parity-check", nullptr,
             "also ignore a request when the master's parity is odd and\n"
             "the device's is not, or the other way round (a\n"
             "pseudo-terminal shows odd parity only: even and none look\n"
             "the same)",
             [&o](const auto&, const auto&) { o.lineCheck.parity = true; }},
            {"--split", "SIZES[:MS]",
             "write each reply in pieces: the first pieces have these\n"
             "sizes, the rest of the reply is the last (1,1 is 1 + 1 +\n"
             "the rest); MS is the same as --split-gap",
             [&o](const auto& option, const auto& v) {
                 // '1,1:20' has its colon at position 3: the text before it gives the pieces 1 and
                 // 1, the text after it a gap of 20 ms. Without a colon the whole text is the list
                 // of sizes.
                 const auto colon = v.find(':');
                 // Cleared so that a second --split replaces the pieces of the first instead of
                 // adding to them.
                 o.split.pieces.clear();
                 for (const std::string& size : SplitAt(v.substr(0, colon), ','))
                     o.split.pieces.push_back(static_cast<std::size_t>(ParseInteger(option, size, 1, 255)));
                 // When MS is left out the gap is not touched, so one set earlier by --split-gap
                 // stays. When both are given, the later one counts.
                 if (colon != std::string::npos)
                     o.split.gapMs = static_cast<int>(ParseInteger(option, v.substr(colon + 1), 0, 60000));
             }},
            {"--split-gap", "MS", "pause between the pieces of a split reply (default 5)",
             [&o](const auto& option, const auto& v) {
                 o.split.gapMs = static_cast<int>(ParseInteger(option, v, 0, 60000));
             }},
            {"--noise", nullptr,
             "before each reply write 3 to 6 random bytes as a burst of\n"
             "their own; it ends 5 ms (or 3.5 characters, if longer)\n"
             "before the reply starts",
             [&o](const auto&, const auto&) {
                 // Created only when absent: a plain --noise after --noise-bytes or --noise-gap
                 // must not reset what those have set.
                 if (!o.noise)
                     o.noise.emplace();
             }},
            {"--noise-bytes", "N", "noise of exactly N bytes, 1..64 (implies --noise)",
             [&o](const auto& option, const auto& v) {
                 // Each noise option creates the settings when it comes first, so they work in any
                 // order and without --noise itself.
                 if (!o.noise)
                     o.noise.emplace();
                 o.noise->bytes = static_cast<std::size_t>(ParseInteger(option, v, 1, 64));
             }},
            {"--noise-gap", "MS",
             "pause between the noise and the reply; 0 runs the noise\n"
             "into the reply (implies --noise)",
             [&o](const auto& option, const auto& v) {
                 if (!o.noise)
                     o.noise.emplace();
                 o.noise->gapMs = static_cast<int>(ParseInteger(option, v, 0, 60000));
             }},
            {"--turnaround", "MS", "wait this long before each reply (default 0)",
             [&o](const auto& option, const auto& v) {
                 o.turnaroundMs = static_cast<int>(ParseInteger(option, v, 0, 60000));
             }},
            {"--delay", "MS", "the same as --turnaround",
             [&o](const auto& option, const auto& v) {
                 // Sets the same field as --turnaround, so the later of the two counts; they do
                 // not add up.
                 o.turnaroundMs = static_cast<int>(ParseInteger(option, v, 0, 60000));
             }},
            {"--pace", nullptr,
             "keep the timing of a real line: take a request as\n"
             "received when its last byte would have arrived, answer\n"
             "3.5 characters later, send the reply one character at a\n"
             "time (10 bits at N 8 1, 11 at O or E, at the master's\n"
             "baud rate)",
             [&o](const auto&, const auto&) { o.pace = true; }},
            {"--log", "FILE",
             "one line per frame: the times of its first and last byte\n"
             "(monotonic clock, ms), \"RX:\", \"TX:\", \"NOISE:\" or\n"
             "\"IGNORED:\" (heard by no device at the master's line\n"
             "settings), the bytes; after RX and IGNORED the master's\n"
             "line (@9600 N, @1200 O: a pseudo-terminal shows odd\n"
             "parity, not even)",
             [&o](const auto&, const auto& v) {
                 // Refused here because '--log=' would otherwise give an empty path to a log that
                 // was plainly asked for.
                 if (v.empty())
                     throw OptionError("--log: the file name is empty");
                 o.logPath = v;
             }},
            {"--seed", "N", "seed of the noise and the jitter (default: random)",
             [&o](const auto& option, const auto& v) {
                 // The upper limit is the largest 32-bit value, so no accepted seed is changed by
                 // the cast.
                 o.seed = static_cast<std::uint32_t>(ParseInteger(option, v, 0, 0xFFFFFFFFLL));
             }},
            {"--help", nullptr, "this text", [&o](const auto&, const auto&) { o.help = true; }},
            {"--version", nullptr, "print the program's version and exit",
             [&o](const auto&, const auto&) { o.version = true; }},
        };
    }

    // Names must match in full; a shortened form such as '--temp' is unknown and gives nullptr.
    // The pointer refers into accepted and is good for as long as the table lives.
    const OptionInfo* Find(const std::string& name) const
    {
        // -h has no entry of its own. Sending it to --help lets both share one handler, and is why
        // SimHelpText adds the line for -h by hand.
        if (name == "-h")
            return Find("--help");
        for (const auto& entry : accepted) {
            if (name == entry.name)
                return &entry;
        }
        return nullptr;
    }

    // Once every option is read: one device per address, the per-device values spread over them.
    void Resolve()
    {
        // Checked here and not in the two handlers, because either option may come first.
        if (options.listen && !options.port.empty())
            throw OptionError("--listen and --port exclude each other: serve a line or the network");
        // Each device starts from the defaults in DeviceConfig; the loops below change what the
        // command line asked for.
        options.devices.assign(addresses.size(), DeviceConfig{});
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            options.devices[i].state.address = addresses[i];
            options.devices[i].behaviour.silent = allSilent;
            options.devices[i].behaviour.silentAfterWrite = silentAfterWrite;
            options.devices[i].behaviour.storeWrong = storeWrong;
        }
        for (const PerDeviceValues& given : perDevice) {
            const auto& values = given.values;
            // With --address 1,2,3 a value list may have one item or three; two would leave it
            // unclear which device goes without. With a single address both conditions mean one
            // value, and a list is refused.
            if (values.size() != 1 && values.size() != addresses.size())
                throw OptionError(given.option + ": " + std::to_string(values.size()) + " values for " +
                                  std::to_string(addresses.size()) +
                                  " addresses (give one, or one per address)");
            // set does the parsing, so this is where a bad per-device value throws. A single value
            // is parsed again for each device.
            for (std::size_t i = 0; i < addresses.size(); ++i)
                given.set(options.devices[i], given.option, values.size() == 1 ? values[0] : values[i]);
        }
        // Runs after the general flags and can only switch silence on, so together with --silent
        // every device stays silent. An address that is not among the devices is an error, which
        // catches a mistyped list.
        for (const std::uint8_t a : silentAddresses) {
            const auto device = std::find_if(options.devices.begin(), options.devices.end(),
                                             [a](const auto& d) { return d.state.address == a; });
            if (device == options.devices.end())
                throw OptionError("--silent-address: " + std::to_string(a) +
                                  " is not one of the --address list");
            device->behaviour.silent = true;
        }
    }
};

} // namespace

// Stops at the first argument it cannot accept. The values are still resolved when --help or
// --version is given, so a bad combination is reported even beside them.
SimOptions ParseSimOptions(int argc, const char* const* argv)
{
    OptionTable table;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Splits '--port=/dev/ttyS0' at the first '=', so the value may itself contain that sign.
        // An argument without two leading dashes is left whole and looked up as it is.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        const OptionInfo* entry = table.Find(arg);
        if (entry == nullptr)
            throw OptionError("unknown option '" + arg + "' (see --help)");
        // Tested by the presence of '=' and not by the value's content, so '--silent=' is refused
        // too.
        if (entry->value == nullptr && inlineValue)
            throw OptionError(arg + " takes no value");
        if (entry->value != nullptr && !inlineValue) {
            if (i + 1 >= argc)
                throw OptionError(arg + " needs a value");
            // The next argument is taken whatever it looks like, so '--temp-cal -0.5' works
            // although the value begins with a dash. Advancing i keeps the loop from reading the
            // value as an option.
            value = argv[++i];
        }
        entry->apply(arg, value);
    }
    // Must follow the loop: only now are the final addresses and all per-device lists known.
    table.Resolve();
    // A member of a local object is not moved on return by itself; without std::move the devices
    // and strings would be copied. The table's handlers still refer to the emptied options, but
    // none runs after this.
    return std::move(table.options);
}

// The text before and after the list is fixed; the options come from the table the parser uses, in
// the same order, so a new entry appears in the help without further work.
std::string SimHelpText()
{
    std::string text = R"(Usage: movara-sim [options]
A simulated Movara temperature and humidity transmitter: a Modbus RTU slave.

Without --port it creates a pseudo-terminal, prints its path (/dev/pts/N) as the
first line on stdout and serves it until SIGINT or SIGTERM; clients may open and
close it as often as they like. With --port it serves that serial device and
prints the device path first; it takes the device's lock file
(/run/lock/LCK..NAME, as Qt's serial port does) and an flock on the device, and
refuses a device another program holds.

Registers: 0x0000 temperature (tenths, calibration included), 0x0001 humidity
(tenths, calibration included), 0x0064 address, 0x0065 baud index (0..4 of
1200 2400 4800 9600 19200), 0x0066 parity index (0..2 of N O E), 0x0067 and
0x0068 temperature and humidity calibration (signed tenths), 0x0069 version
(read only). Functions 03, 06 and 10; address 255 answers as find address,
address 0 is a broadcast that is acted on and never answered. New address,
baud and parity take effect once the write's reply is sent.

Only requests are answered: a frame with the exception bit, or of a length no
request of its function has (another slave's reply), is ignored. Requests are
framed by 3.5 characters of silence at the line's baud rate (11 bits a
character, never less than 2 ms).

With several addresses the line carries several transmitters. A request to 255
is answered by all of them at once; the replies collide and the master receives
them as one burst, each byte the bitwise AND of the bytes sent at that moment.
The device options (--baud, --parity, --temperature, --humidity, --temp-cal,
--hum-cal, --firmware, --reply-address, --exception, --drift, --jitter) take
one value for all, or a comma-separated list with one value per address.

On its own pseudo-terminal the simulator sees the line the master set: a device
ignores a request sent at another baud rate than its own (after a write that
changes the rate, the new one), and with --parity-check one whose odd parity
does not match its own.

Options:
)";
    // The loop binds to a member of a temporary table, which keeps the whole table alive until the
    // loop ends. Its handlers are not called here.
    for (const OptionInfo& entry : OptionTable().accepted) {
        std::string head = std::string("  ") + entry.name + (entry.value ? std::string(" ") + entry.value : "");
        const std::vector<std::string> lines = SplitAt(entry.help, '\n');
        // At least two spaces between an option and its text (help2man reads it so).
        if (head.size() > 21) {
            text += head + "\n";
            head.clear();
        }
        for (const std::string& line : lines) {
            // Pads the head up to the text column. After the first line head is empty, so the
            // following lines are indented by 23 spaces.
            head.resize(23, ' ');
            text += head + line + "\n";
            head.clear();
        }
    }
    // The spaces in this line are counted by hand to reach the same column as the entries above;
    // it must be changed along with the width used in the loop.
    text += "  -h                   the same as --help\n";
    text += R"(
Exit status: 0 after SIGINT or SIGTERM, 1 when the line fails, the port is held
by another program, or the log or stdout cannot be written, 2 for a bad option.
)";
    return text;
}

} // namespace movara::sim
