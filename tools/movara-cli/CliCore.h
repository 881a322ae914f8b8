#pragma once

// The Qt-free part of movara-cli: argument handling, the offline commands (encode, decode) and
// the key: value / JSON output shared with the live commands.

#include "Frames.h"
#include "Interpretation.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace movara::cli {

// Exit statuses; scripts rely on them.
enum ExitStatus {
    kExitOk = 0,
    kExitException = 1, // the device answered with an exception
    kExitUsage = 2,     // bad usage or a text that does not convert
    kExitTimeout = 3,   // no valid reply within the timeout
    kExitPort = 4,      // the port could not be opened
    kExitMismatch = 5,  // the device holds, or reads, something other than what was asked
    kExitInterrupted = 130, // Ctrl-C
};

// A command line that cannot run; what() is the one line for stderr.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One output value. Numbers go into JSON bare, texts quoted.
struct Field {
    std::string key;
    std::string value;
    bool text = false;
};
using Record = std::vector<Field>;

std::string RenderLines(const Record& record); // "key: value\n" per field
std::string RenderJson(const Record& record);  // one object on one line, "\n" at the end
std::string JsonQuote(std::string_view text);

// Values in the window's display forms, "." as separator whatever the locale.
Record FoundAddressFields(const FoundAddress& found);
Record ReadingFields(const MeasurementReading& reading);
Record SettingsFields(const DeviceSettings& settings, bool withVersion);
Record DecodedFields(const DecodedReply& decoded);

const char* KindName(ReplyKind kind);

// Hex bytes with or without blanks between bytes: "01 03 04" or "010304"; "" is no bytes.
// Throws UsageError for a non-hex character or a byte group with an odd number of digits.
std::vector<std::uint8_t> ParseChunk(std::string_view text);

// Upper-case two-digit hex separated by single spaces: "01 03 00 00 00 02 C4 0B".
std::string SpacedHex(const std::uint8_t* bytes, std::size_t count);

// Options of the form "--name VALUE", "--name=VALUE" or a bare flag; "--" ends them. Anything
// else (including "-1" or "-2.0") is a positional argument.
struct OptionSpec {
    std::string name; // with its dashes: "--port", "-v"
    bool takesValue = false;
};
struct ParsedArgs {
    std::map<std::string, std::string> values; // last one given wins
    std::vector<std::string> positionals;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string* Find(const std::string& name) const;
};
ParsedArgs ParseOptions(const std::vector<std::string>& args, std::size_t first,
                        const std::vector<OptionSpec>& specs);

// Integer option text through the tool's integer conversion, with a lower bound.
std::int32_t IntOption(const std::string& name, const std::string& text, std::int32_t minimum);

// "movara-cli: MESSAGE\n" with line breaks and other control characters of the message
// written as escapes (\n, \r, \xNN), so an error is always exactly one line on stderr.
std::string ErrorLine(std::string_view message);

std::string UsageText(bool withLiveCommands);

// The offline commands. args[0] is the sub-command ("encode", "decode"). Writes stdout text to
// out and at most one line to err; on failure out stays empty.
int RunOffline(const std::vector<std::string>& args, std::string& out, std::string& err);

bool IsOfflineCommand(std::string_view command);

} // namespace movara::cli
