#pragma once

// The table of sub-commands and the dispatch every one goes through: a sub-command is a row with
// its name, the options it accepts and its run function; options it does not list are refused
// before it runs. Standard C++ only (the live rows are added where the line layer is built).

#include "Options.h"
#include "Output.h"

#include <string>
#include <vector>

namespace movara::cli {

struct Invocation {
    const ParsedArgs& args;
    Output& out; // stdout: results
    Output& err; // stderr: the traffic log of -v; errors go through the exit path instead
};

struct OptionGroup {
    std::string title; // "Line options"
    std::vector<OptionInfo> options;
};

struct Command {
    std::string name;
    std::string synopsis; // what follows the name in --help: "--port PORT [--address LIST]"
    std::string summary;  // one or more lines of --help, each without its indent
    std::vector<OptionInfo> options;    // its own options
    const OptionGroup* shared = nullptr; // options shared with other commands, e.g. the line's
    bool positionals = false;            // takes positional arguments
    int (*run)(const Invocation&) = nullptr;
};

// Runs args[0] of the table with args[1..]. "--help" anywhere before "--" prints the usage,
// a sole "--version" prints "movara-cli VERSION". A usage error prints one line on err and
// returns kExitUsage, a failed write of the output "write error: ..." and kExitException.
int Dispatch(const std::vector<Command>& table, const std::vector<std::string>& args, Output& out, Output& err);

// Every command with every option it takes, generated from the table so it is never incomplete.
std::string UsageText(const std::vector<Command>& table);

} // namespace movara::cli
