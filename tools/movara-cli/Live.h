#pragma once

// What the live commands share: the line options, the Qt application and the stop signals
// around a command, opening the line with a message a technician can act on, the address
// list, and reporting a transaction that did not bring the awaited reply.

#include "Cli.h"
#include "Session.h"

#include <string>
#include <vector>

namespace movara::cli {

struct LiveOptions {
    LineSettings line;
    std::string portBytes; // the port as given, for messages
    Wait wait;
    bool json = false;
    bool verbose = false;
};

// --port, --baud, --parity, --timeout, --retries, --json, -v.
const OptionGroup& LineOptionGroup();

// The line options converted as the live commands convert them (refuses with a UsageError).
LiveOptions LineOptionsFrom(const ParsedArgs& parsed);

// --address as one device ("5", "$05", "0x05") or, where listOk, a list with ranges
// ("1,5,9-12"), each 0..255; absent, address 1.
OptionInfo AddressOption(bool listOk);
std::vector<std::uint8_t> Addresses(const ParsedArgs& args, bool listOk);

struct LiveContext {
    const Invocation& inv;
    const LiveOptions& options;
    Session& session;

    // Opens the line; on failure prints the reason on stderr and returns false (exit kExitPort).
    bool Open();
    std::string Render(const Record& record) const;
    // Prints what a failed transaction means (an exception on stdout, the rest on stderr,
    // naming the device when address >= 0) and returns its exit status.
    int ReportFailure(const TransactionResult& result, int address = -1) const;
    // A reply's fields, named by the device's address when address >= 0: "address 5 " ahead of
    // each line, or an "address" member first in JSON.
    std::string RenderFrom(const Record& record, int address) const;
    // The exit status of a stop by a signal: 130 for SIGINT, 143 for SIGTERM.
    int StoppedStatus() const;
};

// Asks each address in turn with `ask` and prints every reply, named by its address when there
// are several; a device that does not answer does not stop the others. The status is 0 when
// all answered, else 3 when one did not answer or the port was lost, else 1 (an exception).
int AskEach(LiveContext& c, const std::vector<std::uint8_t>& addresses,
            TransactionResult (Session::*ask)(std::uint8_t, const Wait&));

// Runs a live command's body with the application, the session and the stop signals set up;
// the line options are converted before the body runs, and the port is closed when it returns.
int RunLive(const Invocation& inv, int (*body)(LiveContext&));
// The same for a command whose --baud and --parity mean something else (scan takes lists of
// them): the body converts those two itself.
int RunLiveOnPort(const Invocation& inv, int (*body)(LiveContext&));

} // namespace movara::cli
