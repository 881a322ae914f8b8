#include "SimOptions.h"

#include "Frames.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace movara::sim {
namespace {

long long ParseInteger(const std::string& option, const std::string& text, long long low,
                       long long high)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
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
    const double tenths = std::round(value * 10);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) ||
        tenths < low || tenths > high) {
        char range[64];
        std::snprintf(range, sizeof range, "%.1f to %.1f", low / 10.0, high / 10.0);
        throw OptionError(option + ": '" + text + "' is not a number from " + range);
    }
    return static_cast<long>(tenths);
}

} // namespace

SimOptions ParseSimOptions(int argc, const char* const* argv)
{
    SimOptions options;
    using Handler = std::function<void(const std::string&, const std::string&)>;
    // Options with a value; the flags follow below.
    const std::map<std::string, Handler> valued{
        {"--port", [&](const auto&, const auto& v) {
             if (v.empty())
                 throw OptionError("--port: the device path is empty");
             options.port = v;
         }},
        {"--address", [&](const auto& o, const auto& v) {
             options.device.address = static_cast<std::uint8_t>(ParseInteger(o, v, 1, 247));
         }},
        {"--baud", [&](const auto& o, const auto& v) {
             for (std::size_t i = 0; i < kBaudList.size(); ++i) {
                 if (v == kBaudList[i]) {
                     options.baud = std::stoi(v);
                     options.device.baudIndex = static_cast<std::uint16_t>(i);
                     return;
                 }
             }
             throw OptionError(o + ": '" + v + "' is not one of 1200, 2400, 4800, 9600, 19200");
         }},
        {"--parity", [&](const auto& o, const auto& v) {
             static constexpr const char* kLetters = "NOE";
             for (std::uint16_t i = 0; i < 3; ++i) {
                 if (v.size() == 1 && (v[0] == kLetters[i] || v[0] == kLetters[i] + 32)) {
                     options.parity = kLetters[i];
                     options.device.parityIndex = i;
                     return;
                 }
             }
             throw OptionError(o + ": '" + v + "' is not one of N, O, E");
         }},
        {"--temperature", [&](const auto& o, const auto& v) {
             options.device.temperature = static_cast<std::int16_t>(ParseTenths(o, v, -32768, 32767));
         }},
        {"--humidity", [&](const auto& o, const auto& v) {
             options.device.humidity = static_cast<std::uint16_t>(ParseTenths(o, v, 0, 65535));
         }},
        {"--temp-cal", [&](const auto& o, const auto& v) {
             options.device.temperatureCalibration =
                 static_cast<std::int16_t>(ParseTenths(o, v, -32768, 32767));
         }},
        {"--hum-cal", [&](const auto& o, const auto& v) {
             options.device.humidityCalibration =
                 static_cast<std::int16_t>(ParseTenths(o, v, -32768, 32767));
         }},
        {"--firmware", [&](const auto& o, const auto& v) {
             options.device.version = static_cast<std::int16_t>(ParseInteger(o, v, -32768, 32767));
         }},
        {"--reply-address", [&](const auto& o, const auto& v) {
             if (v != "ff" && v != "FF" && v != "own")
                 throw OptionError(o + ": '" + v + "' is not ff or own");
             options.behaviour.replyOwnAddress = v == "own";
         }},
        {"--exception", [&](const auto& o, const auto& v) {
             options.behaviour.exceptionCode = static_cast<std::uint8_t>(ParseInteger(o, v, 1, 255));
         }},
        {"--split", [&](const auto& o, const auto& v) {
             const auto colon = v.find(':');
             if (colon == std::string::npos)
                 throw OptionError(o + ": '" + v + "' is not of the form BYTES:MS");
             options.split = SplitReply{
                 static_cast<std::size_t>(ParseInteger(o, v.substr(0, colon), 1, 255)),
                 static_cast<int>(ParseInteger(o, v.substr(colon + 1), 0, 60000))};
         }},
        {"--delay", [&](const auto& o, const auto& v) {
             options.delayMs = static_cast<int>(ParseInteger(o, v, 0, 60000));
         }},
        {"--log", [&](const auto&, const auto& v) {
             if (v.empty())
                 throw OptionError("--log: the file name is empty");
             options.logPath = v;
         }},
        {"--seed", [&](const auto& o, const auto& v) {
             options.seed = static_cast<std::uint32_t>(ParseInteger(o, v, 0, 0xFFFFFFFFLL));
         }},
    };
    const std::map<std::string, bool*> flags{
        {"--silent", &options.behaviour.silent},
        {"--noise", &options.noise},
        {"--help", &options.help},
        {"--version", &options.version},
        {"-h", &options.help},
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        if (const auto flag = flags.find(arg); flag != flags.end()) {
            if (inlineValue)
                throw OptionError(arg + " takes no value");
            *flag->second = true;
            continue;
        }
        const auto handler = valued.find(arg);
        if (handler == valued.end())
            throw OptionError("unknown option '" + arg + "' (see --help)");
        if (!inlineValue) {
            if (i + 1 >= argc)
                throw OptionError(arg + " needs a value");
            value = argv[++i];
        }
        handler->second(arg, value);
    }
    return options;
}

const char* SimHelpText()
{
    return R"(Usage: movara-sim [options]
A simulated Movara temperature and humidity transmitter: a Modbus RTU slave.

Without --port it creates a pseudo-terminal, prints its path (/dev/pts/N) as the
first line on stdout and serves it until SIGINT or SIGTERM; clients may open and
close it as often as they like. With --port it serves that serial device and
prints the device path first.

Registers: 0x0000 temperature (tenths, calibration included), 0x0001 humidity
(tenths, calibration included), 0x0064 address, 0x0065 baud index (0..4 of
1200 2400 4800 9600 19200), 0x0066 parity index (0..2 of N O E), 0x0067 and
0x0068 temperature and humidity calibration (signed tenths), 0x0069 version
(read only). Functions 03, 06 and 10; address 255 answers as find address,
address 0 is a broadcast that is acted on and never answered. New address,
baud and parity take effect once the write's reply is sent.

Requests are framed by 3.5 characters of silence at the line's baud rate
(11 bits a character, never less than 2 ms).

Options:
  --port DEVICE        serve a serial device instead of a pseudo-terminal
  --address N          device address, 1..247 (default 1)
  --baud RATE          1200, 2400, 4800, 9600 or 19200 (default 9600)
  --parity N|O|E       line parity, 8 data bits, 1 stop bit (default N)
  --temperature X      temperature in degrees C (default 23.5)
  --humidity X         relative humidity in % (default 56.0)
  --temp-cal X         temperature calibration (default 0)
  --hum-cal X          humidity calibration (default 0)
  --firmware N         firmware version register, -32768..32767 (default 105)
  --reply-address ff|own
                       address byte of a find-address reply (default ff)
  --silent             receive (and log) requests but never act or answer
  --exception CODE     answer every addressed request with exception CODE
  --split N:MS         write each reply in two parts: N bytes, the rest MS ms later
  --noise              before each reply write 3 to 6 random bytes as a burst of
                       their own; it ends 5 ms (or 3.5 characters, if longer)
                       before the reply starts
  --delay MS           turnaround before each reply (default 0)
  --log FILE           one line per frame: "RX: 01 03 ...", "TX: ...", "NOISE: ..."
  --seed N             seed of the noise (default: random)
  --help               this text
  --version            print the program's version and exit

Exit status: 0 after SIGINT or SIGTERM, 1 when the line fails, 2 for a bad option.
)";
}

} // namespace movara::sim
