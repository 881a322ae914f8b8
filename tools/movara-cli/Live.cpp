/*
 * Prepares the session a live command runs in and turns its outcomes into output and exit
 * statuses. RunLive and RunLiveOnPort convert the line options first, so a bad one throws before a
 * session exists; RunWith then builds the loop, the session and the context and returns what the
 * command's body returns. Within a body, Open reports why the line could not be opened and
 * NotOpenStatus gives the matching status. RenderFrom shapes replies and ReportFailure handles the
 * rest, and AskEach joins the two in a loop over addresses.
 */
#include "Live.h"

#include "PortAddress.h"
#include "PortLock.h"
#include "TextConv.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <io.h>
#endif

namespace movara::cli {
namespace {

// lineLists: --baud and --parity are the command's own (scan takes lists of them).
LiveOptions OptionsFrom(const ParsedArgs& parsed, bool lineLists)
{
    LiveOptions o;
    const std::string* port = parsed.Find("--port");
    if (port == nullptr || port->empty())
        throw UsageError("--port PORT is required");
    try {
        // Called only for the syntax check: the result is dropped and the text itself is kept as
        // the port. The error is rethrown as a UsageError that names the option.
        ParsePortAddress(*port);
    } catch (const PortSyntaxError& e) {
        throw UsageError(std::string("--port: ") + e.what());
    }
    o.line.port = *port;
    // With lineLists the value is left unread here, since a list is not one number, and the line
    // keeps its default rate; the same goes for --parity below.
    if (const std::string* t = parsed.Find("--baud"); t != nullptr && !lineLists)
        o.line.baudRate = IntOption("--baud", *t, 1);
    if (const std::string* t = parsed.Find("--parity"); t != nullptr && !lineLists)
        o.line.parity = ParityOfIndex(LineWord("--parity", [t] { return ParseParityIndex(*t); })).value();
    if (const std::string* t = parsed.Find("--timeout"))
        o.wait.timeoutMs = IntOption("--timeout", *t, 1);
    // Has to come after --timeout is converted: opening the line gets the same deadline as a
    // reply, whether given or default.
    o.line.openTimeoutMs = o.wait.timeoutMs;
    if (const std::string* t = parsed.Find("--retries"))
        o.wait.retries = IntOption("--retries", *t, 0);
    o.json = parsed.Has("--json");
    o.verbose = parsed.Has("-v");
    return o;
}

#ifndef _WIN32
// Why the lock could not be taken, said so that a stale lock is recognisable.
std::string LockFailure(const std::string& port, const line::OpenError& error)
{
    const std::string path = line::DevicePath(port);
    struct stat st {};
    // The device itself may be gone, and then the system's reason is more use than talk of a lock.
    // errno is read before another call can change it.
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    // Named as the tools name it; /var/lock is the standard link to /run/lock.
    const std::string lockFile = line::PortLock::FileFor(path, "/var/lock");
    // The length of the part after the last slash: for "/var/lock/NAME" that is 14 - 9 - 1 = 4.
    const std::size_t nameLength = lockFile.size() - lockFile.rfind('/') - 1;
    // A name over the system's limit cannot be created as a file, so here the failure has nothing
    // to do with another program.
    if (nameLength > NAME_MAX)
        return "its lock file name would be " + std::to_string(nameLength) + " characters long; the system allows "
               + std::to_string(NAME_MAX);
    const long pid = error.holderPid;
    // With neither a holder nor a lock file in the error, nothing points to another program, so
    // the error's own text is given.
    if (pid <= 0 && error.lockFile.empty())
        return error.text + " (lock file " + Shown(lockFile) + ")";
    const std::string holder = pid > 0 ? " of process " + std::to_string(pid) : std::string();
    // Signal 0 is not delivered; it only asks whether the process exists. ESRCH alone shows that
    // it has ended: a failure with EPERM means it is alive under another user, and must not lead
    // to the advice to remove the lock.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return "a stale lock file " + Shown(lockFile) + " is left by process " + std::to_string(pid)
               + ", which has ended; remove it";
    // The holder is unknown or its number is in use. As the system reuses process numbers, a live
    // one does not prove that the lock is current, so the message leaves both cases open.
    return "another program is using the port (lock file " + Shown(lockFile) + holder
           + "; if no program is using the port, the lock is stale: remove it)";
}
#endif

std::string OpenFailure(const std::string& port, const line::OpenError& error)
{
    const std::string head = "cannot open " + Shown(port) + ": ";
    switch (error.kind) {
    case line::OpenError::Kind::kPermissionDenied: {
        std::string groupName = "dialout";
        // The name itself, not $USER: root's shell would expand that inside su -c '...'.
        std::string user = "USER";
#ifndef _WIN32
        struct stat st {};
        if (stat(line::DevicePath(port).c_str(), &st) == 0) {
            // A device of group 0 keeps the default name, as the advice would otherwise be to join
            // root's group.
            if (const struct group* g = getgrgid(st.st_gid); g != nullptr && st.st_gid != 0)
                groupName = g->gr_name;
        }
        if (const struct passwd* pw = getpwuid(getuid()); pw != nullptr)
            user = pw->pw_name;
#endif
        // A plain Debian has no sudo: the root form comes first.
        const std::string usermod = "usermod -aG " + groupName + " " + user;
        return head + error.text + " (add your user to the '" + groupName + "' group as root, su -c '" + usermod
               + "' or sudo " + usermod + ", then log in again)";
    }
    case line::OpenError::Kind::kLocked:
#ifndef _WIN32
        return head + LockFailure(port, error);
#else
        return head + error.text + " (another program is using the port)";
#endif
    case line::OpenError::Kind::kInUse:
        return head + "another program is using the port (it has the device open under another name)";
    default:
        return head + error.text;
    }
}

} // namespace

LiveOptions LineOptionsFrom(const ParsedArgs& parsed) { return OptionsFrom(parsed, false); }

const OptionGroup& LineOptionGroup()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const OptionGroup group{
        "Line options",
        {
            PortOption(),
            {"--baud", true, "RATE", "line speed (default 9600)"},
            {"--parity", true, "N|O|E", "line parity (default N)"},
            {"--timeout", true, "MS", "reply deadline per attempt (default 1000)"},
            {"--retries", true, "N", "resend after a timeout up to N times (default 0)"},
            {"--json", false, "", "print one JSON object instead of key: value lines"},
            {"-v", false, "", "log the traffic (TX:/RX: lines) on stderr"},
        }};
    return group;
}

OptionInfo PortOption()
{
    return {"--port", true, "PORT", "serial device, or a tcp://, rfc2217:// or mbtcp:// server (required)"};
}

OptionInfo AddressOption(bool listOk)
{
    return listOk ? OptionInfo{"--address", true, "LIST",
                               "device addresses, e.g. 5 or 1,5,9-12, asked in turn (default 1)"}
                  : OptionInfo{"--address", true, "A", "device address, 1..247 (default 1)"};
}

std::vector<std::uint8_t> Addresses(const ParsedArgs& args, Allowed allowed, bool listOk)
{
    const std::string* text = args.Find("--address");
    if (text == nullptr)
        return {1};
    if (!listOk)
        return {LineWord("--address", [text, allowed] { return ParseAddress(*text, allowed); })};
    return LineWord("--address", [text, allowed] { return ParseAddresses(*text, allowed); });
}

std::string Where(std::uint8_t address, const LineSettings& line)
{
    return "address " + std::to_string(address) + ", " + std::to_string(line.baudRate) + " " + LetterOf(line.parity)
           + " 8 1";
}

bool LiveContext::Open() { return Open(options.line); }

bool LiveContext::Open(const LineSettings& line)
{
    line::OpenError error;
    if (session.Open(line, &error))
        return true;
    // A stop asked for during the open is no fault of the port, so it gets no message;
    // NotOpenStatus makes the same test to choose the status.
    if (!session.StopRequested())
        Error(OpenFailure(line.port, error));
    return false;
}

int LiveContext::NotOpenStatus() const { return session.StopRequested() ? StoppedStatus() : kExitPort; }

std::string LiveContext::Render(const Record& record) const
{
    return options.json ? RenderJson(record) : RenderLines(record);
}

// Whatever is not SIGTERM counts as an interrupt, so the result means something only after a stop
// was requested.
int LiveContext::StoppedStatus() const
{
    return session.StopSignal() == SIGTERM ? kExitTerminated : kExitInterrupted;
}

// With address 5, a field temperature of 23.4 becomes "address 5 temperature: 23.4" in text. A
// negative address leaves the record unnamed.
std::string LiveContext::RenderFrom(const Record& record, int address) const
{
    if (address < 0)
        return Render(record);
    const Field named{"address", std::to_string(address)};
    if (options.json) {
        Record withAddress = record;
        // A record that already begins with an address keeps its own, as a second member of the
        // same name would make the JSON object ambiguous.
        if (withAddress.empty() || withAddress.front().key != "address")
            withAddress.insert(withAddress.begin(), named);
        return RenderJson(withAddress);
    }
    std::string text;
    for (const Field& f : record)
        text += "address " + named.value + " " + f.key + ": " + f.value + "\n";
    return text;
}

int LiveContext::ReportLost(const std::string& reason) const
{
    Error("lost the port: " + reason);
    return kExitTimeout;
}

// Each outcome ends in a status, but a stop prints nothing. An exception goes to stdout as a
// record, since it is an answer from the device, unless the caller asked for it as an error.
int LiveContext::ReportFailure(const TransactionResult& r, const Asked& asked) const
{
    const std::string prefix = asked.address >= 0 ? "address " + std::to_string(asked.address) + ": " : std::string();
    const std::string what = asked.what.empty() ? std::string() : " to " + asked.what;
    switch (r.outcome) {
    case TransactionResult::Exception:
        if (asked.exceptionAsError) {
            Error(prefix + asked.what + " was refused: exception " + std::to_string(r.exceptionCode));
            return kExitException;
        }
        Out(RenderFrom({{"exception", std::to_string(r.exceptionCode)}}, asked.address));
        return kExitException;
    case TransactionResult::PortLost:
        return ReportLost(r.lostReason);
    case TransactionResult::Stopped:
        return StoppedStatus();
    case TransactionResult::Timeout:
    // An Ok result handed in here is reported like a timeout: the caller judged that the reply was
    // not the one it awaited.
    case TransactionResult::Ok:
        break;
    }
    // Retries count the resends, so the attempts are one more. Address 5, "a reading", 1000 ms and
    // 2 retries give "address 5: no valid reply to a reading within 1000 ms (3 attempts)".
    Error(prefix + "no valid reply" + what + asked.where + " within " + std::to_string(options.wait.timeoutMs) + " ms"
          + (options.wait.retries > 0 ? " (" + std::to_string(options.wait.retries + 1) + " attempts)" : std::string())
          + asked.afterTimeout);
    return kExitTimeout;
}

int LiveContext::PauseOrStatus(int ms) const
{
    if (session.Pause(ms))
        return -1;
    // The stop is tested before the loss, so when both hold the stop's status wins and no loss is
    // reported.
    if (session.StopRequested())
        return StoppedStatus();
    return ReportLost(session.LostReason());
}

ReadingRow RowOf(const TransactionResult& r, std::uint8_t address, const std::string& time)
{
    // The pointer is also null when the decoded reply is of another kind. A row thus has a
    // reading, an exception or neither, the last being how a timeout looks. The result must
    // outlive the row.
    ReadingRow row{time, address, r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr, std::nullopt};
    if (r.outcome == TransactionResult::Exception)
        row.exception = r.exceptionCode;
    return row;
}

int AskEach(LiveContext& c, const std::vector<std::uint8_t>& addresses,
            TransactionResult (Session::*ask)(std::uint8_t, const Wait&), bool readings)
{
    const bool named = addresses.size() > 1;
    // Holds the gravest outcome so far: a timeout outranks an exception, which outranks success.
    // Addresses that give an exception, a timeout and a reading in turn end with kExitTimeout. An
    // empty list gives kExitOk.
    int status = kExitOk;
    for (const std::uint8_t address : addresses) {
        const TransactionResult r = (c.session.*ask)(address, c.options.wait);
        const int shown = named ? address : -1;
        // A reading in JSON has one shape, the same for a device that failed to give one.
        const bool settled = r.outcome == TransactionResult::Ok || r.outcome == TransactionResult::Exception
                             || r.outcome == TransactionResult::Timeout;
        if (readings && c.options.json && settled) {
            c.Out(RenderReading(Format::Json, RowOf(r, address, LocalTimestamp())));
            if (r.outcome == TransactionResult::Ok)
                continue;
            // A timeout matches neither test and goes on to ReportFailure, so it has both its row
            // on stdout and an error line on stderr.
            if (r.outcome == TransactionResult::Exception) {
                if (status != kExitTimeout)
                    status = kExitException;
                continue;
            }
        }
        if (r.outcome == TransactionResult::Ok) {
            c.inv.out.Write(c.RenderFrom(DecodedFields(*r.decoded), shown));
            continue;
        }
        Asked asked;
        asked.address = shown;
        const int failed = c.ReportFailure(r, asked);
        // Ends the loop with this status in place of the one gathered so far, since the remaining
        // addresses would need the same line.
        if (r.outcome == TransactionResult::Stopped || r.outcome == TransactionResult::PortLost)
            return failed;
        if (status != kExitTimeout)
            status = failed;
    }
    return status;
}

namespace {

int RunWith(const Invocation& inv, int (*body)(LiveContext&), const LiveOptions& options)
{
    Output& err = inv.err;
    // Declared before the session, which uses it: locals are destroyed in reverse order, so the
    // loop is still there while the session closes.
    line::EventLoop loop;
    // Without -v the session gets an empty function as its log. The logging one holds a reference
    // to the invocation's error output, which outlives the session.
    Session session(loop, options.verbose ? std::function<void(const std::string&)>(
                                                [&err](const std::string& text) { err.Write(text + "\n"); })
                                          : std::function<void(const std::string&)>());
    // Without them the signals keep their default action: stopping at once.
    loop.CatchStopSignals([&session](int signal) { session.RequestStop(signal); });
#ifdef _WIN32
    const bool terminal = _isatty(2) != 0;
#else
    const bool terminal = isatty(STDERR_FILENO) != 0;
#endif
    // The traffic log of -v has stderr to itself.
    LiveContext context{inv, options, session, loop, terminal && !options.verbose};
    return body(context);
}

} // namespace

// The converted options are a temporary that lives until RunWith has returned, so the context may
// hold a reference to them for the whole run of the body.
int RunLive(const Invocation& inv, int (*body)(LiveContext&)) { return RunWith(inv, body, OptionsFrom(inv.args, false)); }

int RunLiveOnPort(const Invocation& inv, int (*body)(LiveContext&))
{
    return RunWith(inv, body, OptionsFrom(inv.args, true));
}

} // namespace movara::cli
