/*
 * Turns the text of a --devices file into a table from device address to name and area, and stops
 * at the first mistake with a UsageError. ReadDevicesFile fetches the bytes and ParseDevicesFile
 * walks them line by line. The section opened last is the state carried between lines: a header
 * sets it, and the keys below fill its entry. A FileError made for the line in hand goes down into
 * Value too, so a mistake inside a quoted value still names its file and line.
 */
#include "DevicesFile.h"

#include "OptionFile.h"
#include "Options.h"

namespace movara::cli::publish {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Holds the "FILE:LINE" prefix for one line and throws with it when called. The call never
// returns, so code after a failed check can rely on the condition it tested.
class FileError {
public:
    FileError(const std::string& file, int line) : where("--devices " + file + ":" + std::to_string(line) + ": ") {}
    [[noreturn]] void operator()(const std::string& what) const { throw UsageError(where + what); }

private:
    std::string where;
};

// A value as written: bare up to a comment, or in double quotes with \" and \\ inside.
std::string Value(std::string_view text, const FileError& fail)
{
    text = Trim(text);
    std::string out;
    if (!text.empty() && text.front() == '"') {
        std::size_t i = 1;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\') {
                // The length is tested first, so a backslash at the very end is refused without
                // reading past the text.
                if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\'))
                    fail("only \\\" and \\\\ may follow a backslash in a quoted value");
                ++i;
            }
            out += text[i];
        }
        // The loop stops at the closing quote or at the end of the text; only the latter leaves i
        // at the size.
        if (i >= text.size())
            fail("a quoted value is not closed");
        const std::string_view rest = Trim(text.substr(i + 1));
        if (!rest.empty() && rest.front() != '#')
            fail("something follows the quoted value: " + Shown(rest));
    } else {
        // A bare value ends at the first '#', so "Basement # old" gives "Basement"; a name
        // containing '#' has to be quoted.
        out = std::string(Trim(text.substr(0, text.find('#'))));
    }
    for (char c : out) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so
        // as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            fail("a value holds a control character");
    }
    return out;
}

} // namespace

DeviceTable ParseDevicesFile(std::string_view text, const std::string& fileName)
{
    DeviceTable table;
    std::map<std::uint8_t, int> firstLine;
    // end() stands for "no section yet". Inserting into a std::map leaves its iterators valid, so
    // this one survives later sections.
    std::map<std::uint8_t, DeviceEntry>::iterator current = table.end();
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        const FileError fail(fileName, number);
        // Trim removes only spaces and tabs, so the '\r' of a CRLF line end has to go first.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = Trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos)
                fail("a section is not closed: " + Shown(line));
            const std::string_view after = Trim(line.substr(close + 1));
            if (!after.empty() && after.front() != '#')
                fail("something follows the section: " + Shown(after));
            // For "[12]" close is 3, so two characters from index 1 are taken: "12". A quoted "12"
            // is accepted as well.
            std::string address(Trim(line.substr(1, close - 1)));
            if (address.size() >= 2 && address.front() == '"' && address.back() == '"')
                address = address.substr(1, address.size() - 2);
            std::int32_t value = 0;
            try {
                value = ToInt(address);
            } catch (const UsageError&) {
                fail("a section names a device address (1 to 247), not " + Shown(address));
            }
            // Checked before the cast to eight bits, where 257 would turn into address 1.
            if (value < 1 || value > 247)
                fail("a device address is 1 to 247, not " + Shown(address));
            const auto a = static_cast<std::uint8_t>(value);
            if (const auto seen = firstLine.find(a); seen != firstLine.end())
                fail("address " + std::to_string(a) + " has a section already, on line " + std::to_string(seen->second));
            firstLine[a] = number;
            // The entry exists from here on, so a section without keys still appears in the table,
            // with both fields empty.
            current = table.emplace(a, DeviceEntry{}).first;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail("expected [ADDRESS], name = ... or area = ..., not " + Shown(line));
        const std::string_view key = Trim(line.substr(0, eq));
        if (key != "name" && key != "area")
            fail("the keys are name and area, not " + Shown(key));
        if (current == table.end())
            fail(std::string(key) + " comes before any [ADDRESS] section");
        std::string& field = key == "name" ? current->second.name : current->second.area;
        // A non-empty field means the key was seen before; this holds because an empty value is
        // refused below.
        if (!field.empty())
            fail(std::string(key) + " is given twice for address " + std::to_string(current->first));
        field = Value(line.substr(eq + 1), fail);
        if (field.empty())
            fail(std::string(key) + " is empty");
    }
    return table;
}

DeviceTable ReadDevicesFile(const std::string& path)
{
    const std::string text = ReadOptionFile("--devices", path, kMaxFileBytes);
    if (text.size() > kMaxFileBytes)
        throw UsageError("--devices " + path + " is larger than 1 MiB; it names at most 247 devices");
    return ParseDevicesFile(text, path);
}

} // namespace movara::cli::publish
