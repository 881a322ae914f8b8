#include "Options.h"

#include "TextConv.h"

namespace movara::cli {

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
        } else if (option->valueOptional) {
            const bool valueFollows = i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-';
            parsed.values[name] = valueFollows ? args[++i] : std::string();
        } else if (i + 1 < args.size()) {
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

} // namespace movara::cli
