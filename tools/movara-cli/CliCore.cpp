/*
 * Turns command-line words into request bytes printed as hex, and received hex chunks into decoded
 * blocks, without opening a port. RunOffline picks the command and is where exceptions end:
 * EncodeCommand and DecodeCommand throw on bad input, and it makes one error line and an exit
 * status of that. Results are built as a Record, an ordered list of key and value fields, which
 * the render functions turn into lines or JSON. Nothing is kept between calls; within one decode,
 * a single ReplyAssembly carries bytes from chunk to chunk.
 */
#include "CliCore.h"

#include "ReplyAssembly.h"
#include "TextConv.h"

#include <limits>

namespace movara::cli {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Tenths(std::int32_t tenths) { return FormatTenths(tenths, '.'); }

// Works by position: args[1] is the request and its values start at args[2], so "encode read-data
// 5" has a count of 1. The single field returned has an empty key because RunOffline prints just
// its value.
Record EncodeCommand(const std::vector<std::string>& args)
{
    // Positional only: "-1" and "-2.0" are values here, not options.
    if (args.size() < 2)
        throw UsageError("encode: missing request (find, read-data, read-settings, write-settings)");
    const std::string& request = args[1];
    const std::size_t given = args.size() - 2;
    // Has to run before a branch reads args[2] or beyond: the vector is indexed without a range
    // check, so this count is what keeps those reads inside it.
    auto expect = [&](std::size_t count, const char* names) {
        if (given != count)
            throw UsageError("encode " + request + ": expected " + names + ", got "
                             + std::to_string(given) + " argument" + (given == 1 ? "" : "s"));
    };

    FrameBuffer TxFrame{};
    std::size_t length = 0;
    if (request == "find") {
        expect(0, "no arguments");
        length = BuildFindAddress(TxFrame);
    } else if (request == "read-data") {
        expect(1, "ADDRESS");
        // The cast keeps the low byte of the converted number: 257 is sent as 1 and -1 as 255.
        length = BuildReadData(TxFrame, static_cast<std::uint8_t>(TextToInt(args[2])));
    } else if (request == "read-settings") {
        expect(1, "ADDRESS");
        length = BuildReadSettings(TxFrame, static_cast<std::uint8_t>(TextToInt(args[2])));
    } else if (request == "write-settings") {
        expect(6, "ADDRESS NEW_ADDRESS BAUD_INDEX PARITY_INDEX TEMP_CAL HUM_CAL");
        // Converted in the order the window takes its fields, so the first bad one is reported.
        const auto address = static_cast<std::uint8_t>(TextToInt(args[2]));
        DeviceSettings settings;
        settings.address = TextToInt(args[3]);
        settings.baudIndex = TextToInt(args[4]);
        settings.parityIndex = TextToInt(args[5]);
        settings.temperatureCalibration = CalibrationTenths(TextToFloat(args[6], '.'));
        settings.humidityCalibration = CalibrationTenths(TextToFloat(args[7], '.'));
        length = BuildWriteSettings(TxFrame, address, settings);
    } else {
        throw UsageError("encode: unknown request '" + request
                         + "' (find, read-data, read-settings, write-settings)");
    }
    return {{"", SpacedHex(TxFrame.data(), length)}};
}

PendingCommand PendingFromText(const std::string& text)
{
    if (text == "none")
        return cmNone;
    if (text == "find")
        return cmFindAddress;
    if (text == "data")
        return cmReadData;
    if (text == "settings")
        return cmReadSettings;
    throw UsageError("decode: --pending must be none, find, data or settings, not '" + text + "'");
}

// Replays the chunks in the order given through one assembly, which lives outside the loop so that
// a frame split over two chunks can be joined. Without options the expected address is 0 and no
// request is pending.
std::string DecodeCommand(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseOptions(args, 1, {{"--expect", true}, {"--pending", true}});
    std::uint8_t ExpectedAddress = 0;
    PendingCommand pending = cmNone;
    if (const std::string* text = parsed.Find("--expect"))
        ExpectedAddress = static_cast<std::uint8_t>(TextToInt(*text));
    if (const std::string* text = parsed.Find("--pending"))
        pending = PendingFromText(*text);
    if (parsed.positionals.empty())
        throw UsageError("decode: no CHUNK given");

    // All chunks are checked before any output, so bad input leaves stdout empty.
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const std::string& text : parsed.positionals) {
        chunks.push_back(ParseChunk(text));
        // AcceptChunk is given its length as 16 bits, so the cast below would turn 65536 bytes
        // into 0; this limit keeps the cast exact.
        if (chunks.back().size() > std::numeric_limits<std::uint16_t>::max())
            throw UsageError("decode: a chunk holds at most 65535 bytes");
    }

    ReplyAssembly assembly;
    std::string out;
    for (const auto& chunk : chunks) {
        const bool valid = assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
        // Fetched after AcceptChunk, because frame and length describe the state that call leaves
        // behind. The pointer is used only within this pass, before the next chunk can change the
        // buffer.
        const std::uint8_t* frame = assembly.Frame().data();
        const int length = assembly.Length();
        const ReplyKind kind = Classify(frame, length, valid, ExpectedAddress);

        Record block{
            {"frame", HexGroups(frame, static_cast<std::size_t>(length))},
            {"crc", valid ? "valid" : "invalid"},
            {"assembled", std::to_string(assembly.Gathered())},
            {"kind", KindName(kind)},
        };
        // Values only for what the window would decode: an accepted read reply.
        if (kind == rkReadReply) {
            if (auto decoded = DecodeReadReply(frame, length, pending)) {
                for (Field& f : DecodedFields(*decoded))
                    block.push_back(std::move(f));
            }
        }
        if (!out.empty())
            out += '\n';
        for (const Field& f : block) {
            // "frame:" is followed directly by the log's " %.2x" groups.
            out += f.key + ":" + (f.key == "frame" || f.value.empty() ? "" : " ") + f.value + "\n";
        }
    }
    return out;
}

} // namespace

std::string JsonQuote(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would compare as negative and be taken for a
        // control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string RenderLines(const Record& record)
{
    std::string out;
    for (const Field& f : record)
        out += f.key + ": " + f.value + "\n";
    return out;
}

// Keeps the record's order and does not merge repeated keys. A value without the text flag goes
// out as it stands, so whoever builds the record must give it the form of a JSON number. An empty
// record gives {}.
std::string RenderJson(const Record& record)
{
    std::string out = "{";
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += JsonQuote(record[i].key) + ": "
               + (record[i].text ? JsonQuote(record[i].value) : record[i].value);
    }
    out += "}\n";
    return out;
}

Record FoundAddressFields(const FoundAddress& found)
{
    return {{"address", FormatAddress(found.address)}};
}

Record ReadingFields(const MeasurementReading& reading)
{
    return {{"temperature", Tenths(reading.temperature)}, {"humidity", Tenths(reading.humidity)}};
}

Record SettingsFields(const DeviceSettings& settings, bool withVersion)
{
    Record r{
        {"address", FormatAddress(static_cast<std::uint32_t>(settings.address))},
        {"baud-index", std::to_string(settings.baudIndex)},
        {"parity-index", std::to_string(settings.parityIndex)},
        {"temperature-calibration", Tenths(settings.temperatureCalibration)},
        {"humidity-calibration", Tenths(settings.humidityCalibration)},
    };
    // "%0.4d" keeps leading zeros, which a JSON number may not have.
    if (withVersion)
        r.push_back({"version", FormatVersion(settings.version), true});
    return r;
}

// The last alternative is fetched with std::get, which throws std::bad_variant_access if the reply
// holds something else; a new alternative needs its own test above that line.
Record DecodedFields(const DecodedReply& decoded)
{
    if (const auto* found = std::get_if<FoundAddress>(&decoded))
        return FoundAddressFields(*found);
    if (const auto* reading = std::get_if<MeasurementReading>(&decoded))
        return ReadingFields(*reading);
    return SettingsFields(std::get<DeviceSettings>(decoded), true);
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// ReplyKind grows.
const char* KindName(ReplyKind kind)
{
    switch (kind) {
    case rkException: return "exception";
    case rkWriteAck: return "write-ack";
    case rkReadReply: return "read-reply";
    case rkNone: break;
    }
    return "none";
}

// Takes one run of non-blanks at a time: checks its digits while looking for its end, tests that
// their number is even, then turns pairs into bytes. "01 0304" has runs of 2 and 4 digits and
// gives 01, 03, 04, whereas "0 1" is refused, because digits are not joined across a blank.
std::vector<std::uint8_t> ParseChunk(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        // A group of digits between blanks must hold whole bytes.
        std::size_t end = i;
        while (end < text.size() && !IsBlank(text[end])) {
            if (HexDigitValue(text[end]) < 0)
                throw UsageError("invalid chunk '" + std::string(text) + "': '"
                                 + std::string(1, text[end]) + "' is not a hex digit");
            ++end;
        }
        if ((end - i) % 2 != 0)
            throw UsageError("invalid chunk '" + std::string(text)
                             + "': odd number of hex digits in '" + std::string(text.substr(i, end - i))
                             + "'");
        // The even length lets this loop read text[i + 1] without passing end, and leaves i
        // exactly at end for the next run. "C4" becomes 12 << 4 | 4, which is 196.
        for (; i < end; i += 2)
            bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
    }
    return bytes;
}

// HexGroups puts a blank before each byte, so the first character is dropped. The empty test is
// needed because substr(1) on an empty string throws std::out_of_range.
std::string SpacedHex(const std::uint8_t* bytes, std::size_t count)
{
    const std::string groups = HexGroups(bytes, count);
    return groups.empty() ? groups : groups.substr(1);
}

// Null means the option was not given, which differs from an empty value such as "--port=". The
// pointer leads into the map, so it must not outlive this object.
const std::string* ParsedArgs::Find(const std::string& name) const
{
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

ParsedArgs ParseOptions(const std::vector<std::string>& args, std::size_t first,
                        const std::vector<OptionSpec>& specs)
{
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A dash starts an option unless a digit or a point follows, so "-v" is one while "-1",
        // "-.5" and a lone "-" are not. After two dashes at least one more character is needed.
        // Once "--" has been seen, the remaining words are all positional.
        const bool looksLikeOption =
            !optionsEnded && arg.size() > 1 && arg[0] == '-'
            && (arg[1] == '-' ? arg.size() > 2 : (arg[1] < '0' || arg[1] > '9') && arg[1] != '.');
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!looksLikeOption) {
            parsed.positionals.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const OptionSpec* option = nullptr;
        for (const OptionSpec& s : specs) {
            if (s.name == name)
                option = &s;
        }
        if (option == nullptr)
            throw UsageError("unknown option '" + name + "'");
        if (!option->takesValue) {
            if (eq != std::string::npos)
                throw UsageError("option '" + name + "' takes no value");
            parsed.values[name] = "";
        } else if (eq != std::string::npos) {
            parsed.values[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken even if it starts with a dash, so "--temp-cal -1.5" works.
            // Advancing i keeps the value from being read again as an argument of its own.
            parsed.values[name] = args[++i];
        } else {
            throw UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

std::int32_t IntOption(const std::string& name, const std::string& text, std::int32_t minimum)
{
    const std::int32_t value = TextToInt(text);
    if (value < minimum)
        throw UsageError(name + " must be at least " + std::to_string(minimum) + ", not " + text);
    return value;
}

// A tab is let through, while ESC (0x1B), for example, is written as \x1B. The only real line feed
// in the result is the one added at the end.
std::string ErrorLine(std::string_view message)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = "movara-cli: ";
    for (char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
            line += "\\x";
            line += kHex[u >> 4];
            line += kHex[u & 0x0F];
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

// Built in parts so that the live section can stand between the offline commands and the exit
// statuses.
std::string UsageText(bool withLiveCommands)
{
    std::string text =
        "Usage: movara-cli COMMAND [ARGS]\n"
        "\n"
        "Offline:\n"
        "  encode find\n"
        "  encode read-data ADDRESS\n"
        "  encode read-settings ADDRESS\n"
        "  encode write-settings ADDRESS NEW_ADDRESS BAUD_INDEX PARITY_INDEX TEMP_CAL HUM_CAL\n"
        "      Print the request bytes in hex. Integers may be decimal or $/0x hex; an index of\n"
        "      -1 is sent as FF FF. Calibrations use '.' as decimal separator.\n"
        "  decode [--expect ADDRESS] [--pending none|find|data|settings] CHUNK...\n"
        "      Feed each received chunk (hex, e.g. \"01 03 04\" or 010304) through reassembly,\n"
        "      acceptance and decoding, and print one block per chunk.\n";
    if (withLiveCommands) {
        text +=
            "\n"
            "Live (one request, at most one awaited reply):\n"
            "  find --port PORT\n"
            "  read --port PORT\n"
            "  settings --port PORT\n"
            "  write --port PORT [--new-address N] [--baud-index N] [--parity-index N]\n"
            "        [--temp-cal X] [--hum-cal X]\n"
            "      Fields not given are taken from a read of the settings made first.\n"
            "  monitor --port PORT [--interval S] [--count N] [--csv]\n"
            "      Read the data every S seconds (default 1) until N readings or Ctrl-C.\n"
            "\n"
            "Common options:\n"
            "  --baud RATE       line speed (default 9600)\n"
            "  --parity N|O|E    line parity (default N)\n"
            "  --address A       device address (default 1; find always asks address 255)\n"
            "  --timeout MS      reply deadline per attempt (default 1000)\n"
            "  --retries N       resend after a timeout up to N times (default 0)\n"
            "  --json            print one JSON object instead of key: value lines\n"
            "  -v                log the traffic (TX:/RX: lines) on stderr\n";
    }
    text +=
        "\n"
        "Exit status: 0 success, 1 the device answered with an exception, 2 bad usage or a text\n"
        "that does not convert, 3 no valid reply within the timeout, 4 the port could not be opened.\n";
    return text;
}

bool IsOfflineCommand(std::string_view command)
{
    return command == "encode" || command == "decode";
}

// Both texts are cleared first, so nothing from an earlier call remains in either of them,
// whichever way this one ends.
int RunOffline(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    out.clear();
    err.clear();
    try {
        if (args.empty())
            throw UsageError("missing command");
        // Help is looked for before the command checks its words, so it works even when the other
        // arguments are wrong. The search stops at "--", behind which "--help" is plain data.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h") {
                out = UsageText(false);
                return kExitOk;
            }
            if (args[i] == "--")
                break;
        }
        if (args[0] == "encode")
            out = EncodeCommand(args)[0].value + "\n";
        else if (args[0] == "decode")
            out = DecodeCommand(args);
        else
            throw UsageError("unknown command '" + args[0] + "'");
        return kExitOk;
    } catch (const std::exception& e) {
        // ConversionError carries the conversion's own text; UsageError our one line.
        out.clear();
        err = ErrorLine(e.what());
        return kExitUsage;
    }
}

} // namespace movara::cli
