#pragma once

// What the live commands share: the line options, the Qt application and stop signals around a
// command, opening the line with a message a technician can act on, and reporting a transaction
// that did not bring the awaited reply.

#include "Cli.h"
#include "Session.h"

#include <string>

namespace movara::cli {

struct LiveOptions {
    LineSettings line;
    std::uint8_t address = 1;
    int timeoutMs = 1000;
    int retries = 0;
    bool json = false;
    bool verbose = false;
};

// --port, --baud, --parity, --address, --timeout, --retries, --json, -v.
const OptionGroup& LineOptionGroup();

struct LiveContext {
    const Invocation& inv;
    const LiveOptions& options;
    Session& session;

    // Opens the line; on failure prints the reason on stderr and returns false (exit kExitPort).
    bool Open();
    std::string Render(const Record& record) const;
    // Prints what a failed transaction means and returns its exit status.
    int ReportFailure(const TransactionResult& result) const;
};

// Runs a live command's body with the application, the session and the stop signals set up;
// the options are converted before the body runs, and the port is closed when it returns.
int RunLive(const Invocation& inv, int (*body)(LiveContext&));

} // namespace movara::cli
