#pragma once

// Command-line vocabulary of movara-cli shared by every sub-command: exit statuses, the usage
// error, option parsing and the one-line error report. Standard C++ only.

#include "LineVocabulary.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movara::cli {

// Exit statuses; scripts rely on them.
enum ExitStatus {
    kExitOk = 0,
    kExitException = 1, // the device answered with an exception; also a failed write of the output
    kExitUsage = 2,     // bad usage or a text that does not convert
    kExitTimeout = 3,   // no valid reply within the timeout, or the port was lost
    kExitPort = 4,      // the port could not be opened
    kExitMismatch = 5,  // the device holds, or reads, something other than what was asked
    kExitUnpublished = 6, // monitor --count --mqtt: readings the broker never took (queued or dropped)
    kExitInterrupted = 130, // SIGINT
    kExitTerminated = 143,  // SIGTERM
};

// A command line that cannot run; what() is the one line for stderr.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options of the form "--name VALUE", "--name=VALUE" or a bare flag; "--" ends them. Anything
// else (including "-1" or "-2.0") is a positional argument.
struct OptionInfo {
    OptionInfo(std::string name, bool takesValue = false, std::string valueName = {}, std::string help = {},
               bool valueOptional = false)
        : name(std::move(name)), takesValue(takesValue), valueName(std::move(valueName)), help(std::move(help)),
          valueOptional(valueOptional)
    {
    }
    std::string name; // with its dashes: "--port", "-v"
    bool takesValue;
    std::string valueName; // shown in --help: "PORT"
    std::string help;      // one line for --help
    // "--name", "--name=VALUE" or "--name VALUE" when VALUE does not start with "-"; a bare
    // "--name" gives "".
    bool valueOptional;
};
struct ParsedArgs {
    std::map<std::string, std::string> values; // last one given wins
    std::vector<std::string> positionals;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string* Find(const std::string& name) const;
};
// Throws UsageError for an option that is not among those accepted, so a sub-command refuses what it does not use;
// one that `elsewhere` holds is named as an option of other commands, not of `command`.
ParsedArgs ParseOptions(const std::vector<std::string>& args, std::size_t first,
                        const std::vector<OptionInfo>& accepted, const std::string& command = {},
                        const std::vector<std::string>& elsewhere = {});

// Integer option text through the tool's integer conversion, with a lower bound.
std::int32_t IntOption(const std::string& name, const std::string& text, std::int32_t minimum);

// A user's text as an error message quotes it: at most 80 characters, then "...", and every
// byte that is not printable UTF-8 written as \xNN (line breaks as \n, \r).
std::string Shown(std::string_view text);

// Integer and floating point texts through the tool's conversions; a text that does not
// convert is a UsageError that quotes it as Shown().
std::int32_t ToInt(std::string_view text);
long double ToFloat(std::string_view text);

// A word of the line's vocabulary given to an option: what the vocabulary refuses becomes the
// UsageError "NAME: 'ITEM' PROBLEM", the item quoted as Shown().
template <typename Parse>
auto LineWord(const std::string& name, Parse parse) -> decltype(parse())
{
    try {
        return parse();
    } catch (const VocabularyError& e) {
        throw UsageError(name + ": '" + Shown(e.Item()) + "' " + e.Problem());
    }
}

// "movara-cli: MESSAGE\n" with line breaks and other control characters of the message
// written as escapes (\n, \r, \xNN), so an error is always exactly one line on stderr.
std::string ErrorLine(std::string_view message);

} // namespace movara::cli
