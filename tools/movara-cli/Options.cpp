/*
 * Splits argument lists into options and positionals, and turns user text into numbers or
 * printable messages. ParseOptions checks the list against the accepted options; a caller can then
 * look values up with Find and convert them with ToInt, ToFloat or IntOption. Text that does not
 * parse or convert ends in a UsageError. Shown and ErrorLine both rest on Escaped and differ in
 * the length they allow.
 */
#include "Options.h"

#include "TextConv.h"

#include <algorithm>

namespace movara::cli {

const std::string* ParsedArgs::Find(const std::string& name) const
{
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

ParsedArgs ParseOptions(const std::vector<std::string>& args, std::size_t first,
                        const std::vector<OptionInfo>& accepted, const std::string& command,
                        const std::vector<std::string>& elsewhere)
{
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option starts with "-" followed by neither a digit nor a ".", so "-v" and "--port"
        // qualify while "-1", "-.5" and a lone "-" are positionals. "--" fails the test too, which
        // is why it is checked before the positional branch.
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
        // Splits at the first "=" only: "--name=a=b" gives the value "a=b". Without one, substr(0,
        // npos) takes the whole argument.
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const OptionInfo* option = nullptr;
        for (const OptionInfo& s : accepted) {
            if (s.name == name)
                option = &s;
        }
        if (option == nullptr && std::find(elsewhere.begin(), elsewhere.end(), name) != elsewhere.end())
            throw UsageError(command + " does not take " + name);
        if (option == nullptr)
            throw UsageError("unknown option '" + Shown(name) + "'");
        if (!option->takesValue) {
            if (eq != std::string::npos)
                throw UsageError("option '" + name + "' takes no value");
            parsed.values[name] = "";
        } else if (eq != std::string::npos) {
            parsed.values[name] = arg.substr(eq + 1);
        } else if (option->valueOptional) {
            // A following argument that is empty or starts with "-" is left for the next round:
            // "--name -5" gives the option "" and makes -5 a positional, while "--name=-5" passes
            // it as the value.
            const bool valueFollows = i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-';
            parsed.values[name] = valueFollows ? args[++i] : std::string();
        } else if (i + 1 < args.size()) {
            // A required value takes the next argument whatever it looks like, even "-5" or "--".
            parsed.values[name] = args[++i];
        } else {
            throw UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

namespace {

constexpr std::size_t kShownCharacters = 80;

// The length of the valid UTF-8 sequence at text[i], 0 if there is none.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 =
        // 0xE9.
        code = code << 6 | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not text; C1 controls do not print.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF
        || (code >= 0x80 && code < 0xA0))
        return 0;
    return length;
}

// Printable UTF-8 kept, everything else escaped; at most `limit` characters, then "...".
std::string Escaped(std::string_view text, std::size_t limit)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Counts input characters, not what is written: an escaped byte uses up one although \xNN
        // takes four. The check runs only while text remains, so a text of exactly limit
        // characters gets no dots.
        if (shown == limit) {
            out += "...";
            break;
        }
        ++shown;
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        const std::size_t length = Utf8Length(text, i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (length == 0 || (u < 0x20 && c != '\t') || u == 0x7F) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
            // Advances a single byte, so the rest of a refused sequence is looked at afresh; C2 85
            // comes out as \xC2\x85.
            ++i;
            continue;
        } else {
            out.append(text.substr(i, length));
        }
        i += length == 0 ? 1 : length;
    }
    return out;
}

} // namespace

std::string Shown(std::string_view text) { return Escaped(text, kShownCharacters); }

std::int32_t ToInt(std::string_view text)
{
    try {
        return TextToInt(text);
    } catch (const ConversionError&) {
        throw UsageError("'" + Shown(text) + "' is not a valid integer value");
    }
}

long double ToFloat(std::string_view text)
{
    try {
        return TextToFloat(text, '.');
    } catch (const ConversionError&) {
        throw UsageError("'" + Shown(text) + "' is not a valid floating point value");
    }
}

std::int32_t IntOption(const std::string& name, const std::string& text, std::int32_t minimum)
{
    const std::int32_t value = ToInt(text);
    if (value < minimum)
        throw UsageError(name + " must be at least " + std::to_string(minimum) + ", not " + Shown(text));
    return value;
}

std::string ErrorLine(std::string_view message)
{
    // The count cannot reach npos, so the message is escaped but not shortened.
    return "movara-cli: " + Escaped(message, std::string_view::npos) + "\n";
}

} // namespace movara::cli
