// movara-cli: the table of sub-commands and the dispatch to them.

#include "Cli.h"
#include "Commands/Commands.h"
#include "Journal.h"
#ifdef MOVARA_CLI_LIVE
#include "StandardStreams.h"
#endif

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace movara::cli;
#ifdef MOVARA_CLI_LIVE
    // Before the port and its lock file are opened, so neither can take a closed stream's number.
    if (!movara::line::HoldStandardStreams()) {
        std::fprintf(stderr, "movara-cli: %s\n", movara::line::kStandardStreamsUnheld);
        return kExitException;
    }
#endif
    const std::vector<Command> table{
        EncodeCommand(),
        DecodeCommand(),
#ifdef MOVARA_CLI_LIVE
        FindCommand(),
        ReadCommand(),
        SettingsCommand(),
        WriteCommand(),
        MonitorCommand(),
        ScanCommand(),
        CalibrateCommand(),
#endif
    };
    Output out(stdout, true);
    Output err(stderr, false);
    err.SetJournal(StderrIsJournal());
    return Dispatch(table, std::vector<std::string>(argv + 1, argv + argc), out, err);
}
