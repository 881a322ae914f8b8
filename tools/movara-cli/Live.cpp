#include "Live.h"

#include "TextConv.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <QSocketNotifier>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

TParity ParityFromText(const std::string& text)
{
    if (text == "N" || text == "n")
        return TParity::None;
    if (text == "O" || text == "o")
        return TParity::Odd;
    if (text == "E" || text == "e")
        return TParity::Even;
    throw UsageError("--parity must be N, O or E, not '" + Shown(text) + "'");
}

// The port as Qt takes it. A QString cannot hold bytes that are not valid in the locale's
// encoding, so such a path is opened by what it resolves to (the device behind a link).
QString PortName(const std::string& bytes)
{
    const QByteArray given = QByteArray::fromStdString(bytes);
    const QString name = QFile::decodeName(given);
    if (QFile::encodeName(name) == given)
        return name;
#ifdef Q_OS_UNIX
    if (char* real = ::realpath(bytes.c_str(), nullptr)) {
        const QByteArray resolved(real);
        std::free(real);
        const QString resolvedName = QFile::decodeName(resolved);
        if (QFile::encodeName(resolvedName) == resolved)
            return resolvedName;
    }
#endif
    return name;
}

// lineLists: --baud and --parity are the command's own (scan takes lists of them).
LiveOptions OptionsFrom(const ParsedArgs& parsed, bool lineLists)
{
    LiveOptions o;
    const std::string* port = parsed.Find("--port");
    if (port == nullptr || port->empty())
        throw UsageError("--port PORT is required");
    o.portBytes = *port;
    o.line.port = PortName(*port);
    if (const std::string* t = parsed.Find("--baud"); t != nullptr && !lineLists)
        o.line.baudRate = IntOption("--baud", *t, 1);
    if (const std::string* t = parsed.Find("--parity"); t != nullptr && !lineLists)
        o.line.parity = ParityFromText(*t);
    if (const std::string* t = parsed.Find("--timeout"))
        o.wait.timeoutMs = IntOption("--timeout", *t, 1);
    if (const std::string* t = parsed.Find("--retries"))
        o.wait.retries = IntOption("--retries", *t, 0);
    o.json = parsed.Has("--json");
    o.verbose = parsed.Has("-v");
    return o;
}

std::uint8_t AddressValue(const std::string& text)
{
    const std::int32_t value = ToInt(text);
    if (value < 0 || value > 255)
        throw UsageError("--address must be between 0 and 255, not " + Shown(text));
    return static_cast<std::uint8_t>(value);
}

#ifdef Q_OS_UNIX
// Qt's lock file for a port: the path without /dev/, every '/' as '_'.
std::string LockFileName(const std::string& port)
{
    std::string name = port.rfind("/dev/", 0) == 0 ? port.substr(5) : port;
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return "LCK.." + name;
}

// Why Qt could not take the lock, said so that a stale lock is recognisable.
std::string LockFailure(const std::string& port, const std::string& qtReason)
{
    // Qt opens a bare name under /dev/.
    const std::string path = port.rfind('/', 0) == 0 ? port : "/dev/" + port;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    const std::string name = LockFileName(port);
    if (name.size() > NAME_MAX)
        return "its lock file name would be " + std::to_string(name.size()) + " characters long; the system allows "
               + std::to_string(NAME_MAX);
    const std::string lockFile = "/var/lock/" + name;
    std::ifstream in(lockFile);
    if (!in)
        return qtReason + " (lock file " + Shown(lockFile) + ")";
    long pid = 0;
    in >> pid;
    const std::string holder = pid > 0 ? " of process " + std::to_string(pid) : std::string();
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return "a stale lock file " + Shown(lockFile) + " is left by process " + std::to_string(pid)
               + ", which has ended; remove it";
    return "another program is using the port (lock file " + Shown(lockFile) + holder
           + "; if no program is using the port, the lock is stale: remove it)";
}
#endif

std::string OpenFailure(const std::string& port, const QString& reason)
{
    std::string line = "cannot open " + Shown(port) + ": ";
    const std::string text = reason.toStdString();
    if (reason.contains(QStringLiteral("Permission denied"), Qt::CaseInsensitive)) {
        std::string groupName = "dialout";
        // The name itself, not $USER: root's shell would expand that inside su -c '...'.
        std::string user = "USER";
#ifdef Q_OS_UNIX
        const std::string path = port.rfind('/', 0) == 0 ? port : "/dev/" + port;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            if (const struct group* g = getgrgid(st.st_gid); g != nullptr && st.st_gid != 0)
                groupName = g->gr_name;
        }
        if (const struct passwd* pw = getpwuid(getuid()); pw != nullptr)
            user = pw->pw_name;
#endif
        // A plain Debian has no sudo: the root form comes first.
        const std::string usermod = "usermod -aG " + groupName + " " + user;
        return line + text + " (add your user to the '" + groupName + "' group as root, su -c '" + usermod
               + "' or sudo " + usermod + ", then log in again)";
    }
    if (reason.contains(QStringLiteral("locking"), Qt::CaseInsensitive)) {
#ifdef Q_OS_UNIX
        return line + LockFailure(port, text);
#else
        return line + text + " (another program is using the port)";
#endif
    }
    if (reason == QStringLiteral("Another program is using the port"))
        return line + "another program is using the port (it has the device open under another name)";
    return line + text;
}

#ifdef Q_OS_LINUX
// SIGINT and SIGTERM arrive as readable data on a signalfd, handled in the event loop like any
// other event: no handler runs in the middle of a write, and no global is needed.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        // Blocked before any thread starts, so every thread inherits the mask.
        pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        // Without the descriptor the signals keep their default action: stopping at once.
        if (fd < 0)
            pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    }
    ~StopSignals()
    {
        notifier.reset();
        if (fd >= 0)
            close(fd);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    void OnSignal(Session& session)
    {
        if (fd < 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &session, [this, &session] {
            signalfd_siginfo info;
            while (read(fd, &info, sizeof info) == sizeof info)
                session.RequestStop(static_cast<int>(info.ssi_signo));
        });
    }

private:
    sigset_t mask;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};
#else
class StopSignals {
public:
    void OnSignal(Session&) {}
};
#endif

} // namespace

const OptionGroup& LineOptionGroup()
{
    static const OptionGroup group{
        "Line options",
        {
            {"--port", true, "PORT", "serial device, e.g. /dev/ttyUSB0 (required)"},
            {"--baud", true, "RATE", "line speed (default 9600)"},
            {"--parity", true, "N|O|E", "line parity (default N)"},
            {"--timeout", true, "MS", "reply deadline per attempt (default 1000)"},
            {"--retries", true, "N", "resend after a timeout up to N times (default 0)"},
            {"--json", false, "", "print one JSON object instead of key: value lines"},
            {"-v", false, "", "log the traffic (TX:/RX: lines) on stderr"},
        }};
    return group;
}

OptionInfo AddressOption(bool listOk)
{
    return listOk ? OptionInfo{"--address", true, "LIST",
                               "device addresses, e.g. 5 or 1,5,9-12, asked in turn (default 1)"}
                  : OptionInfo{"--address", true, "A", "device address (default 1)"};
}

std::vector<std::uint8_t> Addresses(const ParsedArgs& args, bool listOk)
{
    const std::string* text = args.Find("--address");
    if (text == nullptr)
        return {1};
    if (!listOk)
        return {AddressValue(*text)};
    std::vector<std::uint8_t> addresses;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text->find(',', start);
        const std::string item = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // A '-' after the first character separates a range.
        const std::size_t dash = item.find('-', 1);
        if (dash == std::string::npos) {
            addresses.push_back(AddressValue(item));
        } else {
            const std::uint8_t first = AddressValue(item.substr(0, dash));
            const std::uint8_t last = AddressValue(item.substr(dash + 1));
            if (last < first)
                throw UsageError("--address range " + Shown(item) + " runs backwards");
            for (int a = first; a <= last; ++a)
                addresses.push_back(static_cast<std::uint8_t>(a));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return addresses;
}

bool LiveContext::Open()
{
    QString reason;
    if (session.Open(options.line, &reason))
        return true;
    inv.err.Write(ErrorLine(OpenFailure(options.portBytes, reason)));
    return false;
}

std::string LiveContext::Render(const Record& record) const
{
    return options.json ? RenderJson(record) : RenderLines(record);
}

int LiveContext::StoppedStatus() const
{
    return session.StopSignal() == SIGTERM ? kExitTerminated : kExitInterrupted;
}

std::string LiveContext::RenderFrom(const Record& record, int address) const
{
    if (address < 0)
        return Render(record);
    const Field named{"address", std::to_string(address)};
    if (options.json) {
        Record withAddress = record;
        if (withAddress.empty() || withAddress.front().key != "address")
            withAddress.insert(withAddress.begin(), named);
        return RenderJson(withAddress);
    }
    std::string text;
    for (const Field& f : record)
        text += "address " + named.value + " " + f.key + ": " + f.value + "\n";
    return text;
}

int LiveContext::ReportFailure(const TransactionResult& r, int address) const
{
    const std::string prefix = address >= 0 ? "address " + std::to_string(address) + ": " : std::string();
    switch (r.outcome) {
    case TransactionResult::Exception:
        inv.out.Write(RenderFrom({{"exception", std::to_string(r.exceptionCode)}}, address));
        return kExitException;
    case TransactionResult::PortLost:
        inv.err.Write(ErrorLine("lost the port: " + r.lostReason.toStdString()));
        return kExitTimeout;
    case TransactionResult::Stopped:
        return StoppedStatus();
    case TransactionResult::Timeout:
    case TransactionResult::Ok:
        break;
    }
    inv.err.Write(ErrorLine(prefix + "no valid reply within " + std::to_string(options.wait.timeoutMs) + " ms"
                            + (options.wait.retries > 0
                                   ? " (" + std::to_string(options.wait.retries + 1) + " attempts)"
                                   : std::string())));
    return kExitTimeout;
}

int AskEach(LiveContext& c, const std::vector<std::uint8_t>& addresses,
            TransactionResult (Session::*ask)(std::uint8_t, const Wait&))
{
    const bool named = addresses.size() > 1;
    int status = kExitOk;
    for (const std::uint8_t address : addresses) {
        const TransactionResult r = (c.session.*ask)(address, c.options.wait);
        const int shown = named ? address : -1;
        if (r.outcome == TransactionResult::Ok) {
            c.inv.out.Write(c.RenderFrom(DecodedFields(*r.decoded), shown));
            continue;
        }
        const int failed = c.ReportFailure(r, shown);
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
    // Before QCoreApplication and any thread exist, so the signal mask is everyone's.
    StopSignals stopSignals;
    int argc = 1;
    char name[] = "movara-cli";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    Output& err = inv.err;
    Session session(options.verbose ? std::function<void(const std::string&)>(
                                          [&err](const std::string& line) { err.Write(line + "\n"); })
                                    : std::function<void(const std::string&)>());
    stopSignals.OnSignal(session);
    LiveContext context{inv, options, session};
    return body(context);
}

} // namespace

int RunLive(const Invocation& inv, int (*body)(LiveContext&)) { return RunWith(inv, body, OptionsFrom(inv.args, false)); }

int RunLiveOnPort(const Invocation& inv, int (*body)(LiveContext&))
{
    return RunWith(inv, body, OptionsFrom(inv.args, true));
}

} // namespace movara::cli
