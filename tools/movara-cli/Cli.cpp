/*
 * Turns a command line into one call of a table row's run function, and builds the help from that
 * same table. Dispatch settles help, version and unknown names first, then parses the options, so
 * a row runs only with arguments that passed. The row's return value becomes the exit status;
 * exceptions from parsing or from the row end in Dispatch as one line on err and a status.
 */
#include "Cli.h"

#include "MovaraVersion.h"

#include <algorithm>

namespace movara::cli {
namespace {

// Stops at "--", so a "--help" after it stays an ordinary argument. The scan does not know which
// options take values, so a "--help" in a value's place counts as well.
bool AsksForHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (a == "--")
            return false;
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

std::string Indented(const std::string& lines, const std::string& indent)
{
    std::string text;
    std::size_t start = 0;
    while (start < lines.size()) {
        // find gives npos when no newline is left, and min turns that into the end of the text.
        // "a\nb" and "a\nb\n" therefore come out alike, and an empty text adds nothing.
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        text += indent + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return text;
}

} // namespace

std::string OptionLines(const std::vector<OptionInfo>& options)
{
    std::string text;
    for (const OptionInfo& o : options) {
        // The help text starts after 22 characters: "  --port PORT" has 13 and gets 9 blanks. A
        // head of 21 or more gets just two, which pushes its text further right.
        std::string head = "  " + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
        // help2man takes an option and its text from one line, two blanks apart at least.
        head += std::string(head.size() + 2 <= 22 ? 22 - head.size() : 2, ' ');
        text += head + o.help + "\n";
    }
    return text;
}

std::string UsageText(const std::vector<Command>& table)
{
    std::string text =
        "Usage: movara-cli COMMAND [OPTIONS]\n"
        "       movara-cli --help | --version\n"
        "\n"
        "Commands:\n";
    std::vector<const OptionGroup*> groups;
    for (const Command& c : table) {
        // A synopsis line that starts with a blank continues the one before it.
        std::size_t start = 0;
        // The <= lets an empty synopsis through once, so a command without arguments still prints
        // its name.
        while (start <= c.synopsis.size()) {
            const std::size_t end = std::min(c.synopsis.find('\n', start), c.synopsis.size());
            const std::string line = c.synopsis.substr(start, end - start);
            const bool continued = !line.empty() && line[0] == ' ';
            // A continuation gets blanks as wide as the name, and its own leading blank stands in
            // for the separator: under "  read " its text also starts after 7 characters.
            text += "  " + (continued ? std::string(c.name.size(), ' ') : c.name) + (line.empty() || continued ? "" : " ")
                    + line + "\n";
            start = end + 1;
        }
        text += Indented(c.summary, "      ");
        // Groups are compared by address and kept in order of first use, so commands must point at
        // the same object for their options to be printed once.
        if (c.shared && std::find(groups.begin(), groups.end(), c.shared) == groups.end())
            groups.push_back(c.shared);
    }
    for (const Command& c : table) {
        if (c.options.empty())
            continue;
        text += "\nOptions of " + c.name + ":\n" + OptionLines(c.options);
    }
    for (const OptionGroup* g : groups) {
        std::string users;
        for (const Command& c : table) {
            if (c.shared == g)
                users += (users.empty() ? "" : ", ") + c.name;
        }
        text += "\n" + g->title + " (" + users + "):\n" + OptionLines(g->options);
    }
    // Fixed text, unlike the parts above: a new exit status or meaning has to be added here by
    // hand.
    text +=
        "\n"
        "General options:\n"
        "  --help              print this help and exit\n"
        "  --version           print the version and exit\n"
        "\n"
        "Exit status: 0 success, 1 the device answered with an exception or the output could not be\n"
        "written, 2 bad usage or a text that does not convert (write: or a device already answers at\n"
        "the new address), 3 no valid reply within the timeout (monitor: no reading succeeded) or the\n"
        "port was lost, 4 the port could not be opened (monitor --mqtt: or the broker refused the\n"
        "login), 5 the device holds or reads other than asked (write --verify, calibrate), 130\n"
        "stopped by SIGINT, 143 stopped by SIGTERM.\n";
    return text;
}

int Dispatch(const std::vector<Command>& table, const std::vector<std::string>& args, Output& out, Output& err)
{
    try {
        // Two levels are needed because a handler does not catch what a sibling handler of the
        // same try throws: a WriteError rethrown below, or raised while the error line is written,
        // reaches the outer catch.
        try {
            if (args.empty())
                throw UsageError("missing command (see movara-cli --help)");
            if (args[0] == "--help" || args[0] == "-h") {
                out.Write(UsageText(table));
                return kExitOk;
            }
            // Only when alone: with anything after it, "--version" is looked up as a command name.
            if (args.size() == 1 && args[0] == "--version") {
                out.Write("movara-cli " MOVARA_VERSION "\n");
                return kExitOk;
            }
            const auto command =
                std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == args[0]; });
            if (command == table.end())
                throw UsageError("unknown command '" + Shown(args[0]) + "' (see movara-cli --help)");
            // Comes after the lookup, so a misspelt command is reported even with --help, and
            // before parsing, so help needs no valid options.
            if (AsksForHelp(args)) {
                out.Write(UsageText(table));
                return kExitOk;
            }
            ParsedArgs parsed;
            if (command->options.empty() && !command->shared && command->positionals) {
                // Values such as "-1" or "--" are the command's own arguments here.
                parsed.positionals.assign(args.begin() + 1, args.end());
            } else {
                std::vector<OptionInfo> accepted = command->options;
                if (command->shared)
                    accepted.insert(accepted.end(), command->shared->options.begin(), command->shared->options.end());
                // Covers the whole table, this command's row included; a group shared by three
                // commands adds its names three times.
                std::vector<std::string> elsewhere;
                for (const Command& other : table) {
                    for (const OptionInfo& o : other.options)
                        elsewhere.push_back(o.name);
                    if (other.shared) {
                        for (const OptionInfo& o : other.shared->options)
                            elsewhere.push_back(o.name);
                    }
                }
                parsed = ParseOptions(args, 1, accepted, command->name, elsewhere);
                if (!command->positionals && !parsed.positionals.empty())
                    throw UsageError(command->name + ": unexpected argument '" + Shown(parsed.positionals.front()) + "'");
            }
            // Invocation holds references, and parsed ends with this block, so a row must not keep
            // them after returning. run is null by default and has to be set in each row that can
            // be called.
            return command->run(Invocation{parsed, out, err});
        } catch (const WriteError&) {
            // Has to precede the general handler, which would otherwise report a failed write as
            // kExitUsage.
            throw;
        } catch (const std::exception& e) {
            // ConversionError carries the conversion's own text; UsageError our one line.
            err.Write(ErrorLine(e.what()), Severity::Error);
            // Any other standard exception that leaves a row ends here too, so a row that means a
            // different status must return it instead of throwing.
            return kExitUsage;
        }
    } catch (const WriteError& e) {
        err.Write(ErrorLine(e.what()), Severity::Error);
        return kExitException;
    }
}

} // namespace movara::cli
