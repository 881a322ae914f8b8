#pragma once

// What the live commands share: the line options, the one context a live command runs in (its
// options, its session, its two streams), opening the line with a message a technician can act
// on, the address list, and the one place that reports a transaction that did not bring the
// awaited reply.

#include "Cli.h"
#include "Session.h"

#include <string>
#include <vector>

namespace movara::cli {

struct LiveOptions {
    LineSettings line;
    Wait wait;
    bool json = false;
    bool verbose = false;
};

// --port, --baud, --parity, --timeout, --retries, --json, -v.
const OptionGroup& LineOptionGroup();

// The line options converted as the live commands convert them (refuses with a UsageError).
LiveOptions LineOptionsFrom(const ParsedArgs& parsed);

// --address as one device ("5", "$05", "0x05") or, where listOk, a list with ranges
// ("1,5,9-12"), each of the addresses the command allows; absent, address 1.
OptionInfo AddressOption(bool listOk);
// --port as every live command takes it: a serial device or a serial server across the network.
OptionInfo PortOption();
std::vector<std::uint8_t> Addresses(const ParsedArgs& args, Allowed allowed, bool listOk);

// "address 5, 9600 N 8 1"
std::string Where(std::uint8_t address, const LineSettings& line);

// How a failed transaction is named in its message.
struct Asked {
    int address = -1;      // >= 0: "address 5: " ahead of the message, and in an exception record
    std::string what;      // "a reading": "no valid reply to a reading within ...", "a reading was refused"
    std::string where;     // " at the new settings (address 2, 19200 N 8 1)", after "no valid reply"
    std::string afterTimeout; // added to the timeout message
    bool exceptionAsError = false; // "<what> was refused: exception N" on stderr, not a record on stdout
};

struct LiveContext {
    const Invocation& inv;
    const LiveOptions& options;
    Session& session;
    line::EventLoop& loop; // the session's, shared with whatever else the command serves
    bool progress = false; // stderr is a terminal and has no traffic log: one progress line

    // Opens the line (at `line`, by default the options'); on failure prints the reason on
    // stderr and returns false (exit NotOpenStatus()). A stop during the open prints nothing.
    bool Open();
    bool Open(const LineSettings& line);
    // The exit status once Open() failed: a stop's (130, 143), else kExitPort.
    int NotOpenStatus() const;

    void Out(const std::string& text) const { inv.out.Write(text); }
    void Err(const std::string& text) const { inv.err.Write(text, Severity::Info); }
    // One error line on stderr: "movara-cli: MESSAGE".
    void Error(const std::string& message) const { inv.err.Write(ErrorLine(message), Severity::Error); }
    // One line that is news, not a fault: "movara-cli: MESSAGE".
    void Info(const std::string& message) const { inv.err.Write(ErrorLine(message), Severity::Info); }

    std::string Render(const Record& record) const;
    // A reply's fields, named by the device's address when address >= 0: "address 5 " ahead of
    // each line, or an "address" member first in JSON.
    std::string RenderFrom(const Record& record, int address) const;

    // Prints what a failed transaction means and returns its exit status: an exception on
    // stdout (1), the loss of the port (3), no reply (3), a stop (130 or 143).
    int ReportFailure(const TransactionResult& result, const Asked& asked = {}) const;
    // The loss of the port, said once: exit 3.
    int ReportLost(const std::string& reason) const;
    // The exit status of a stop by a signal: 130 for SIGINT, 143 for SIGTERM.
    int StoppedStatus() const;
    // Waits ms on the line; when a stop or the loss of the port ends it early, reports the loss
    // and returns the exit status, else -1.
    int PauseOrStatus(int ms) const;
};

// A transaction's result as one reading (read, monitor). The row points into r.
ReadingRow RowOf(const TransactionResult& r, std::uint8_t address, const std::string& time);

// Asks each address in turn with `ask` and prints every reply, named by its address when there
// are several; a device that does not answer does not stop the others. The status is 0 when
// all answered, else 3 when one did not answer or the port was lost, else 1 (an exception).
// With readings set, --json prints every answer, refusal and timeout as a reading (RowOf).
int AskEach(LiveContext& c, const std::vector<std::uint8_t>& addresses,
            TransactionResult (Session::*ask)(std::uint8_t, const Wait&), bool readings = false);

// Runs a live command's body with the session and the stop signals set up; the line options
// are converted before the body runs, and the port is closed when it returns.
int RunLive(const Invocation& inv, int (*body)(LiveContext&));
// The same for a command whose --baud and --parity mean something else (scan takes lists of
// them): the body converts those two itself.
int RunLiveOnPort(const Invocation& inv, int (*body)(LiveContext&));

} // namespace movara::cli
