#include "Live.h"

#include "TextConv.h"

#include <QCoreApplication>

#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#include <QSocketNotifier>
#include <csignal>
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
    throw UsageError("--parity must be N, O or E, not '" + text + "'");
}

LiveOptions OptionsFrom(const ParsedArgs& parsed)
{
    LiveOptions o;
    const std::string* port = parsed.Find("--port");
    if (port == nullptr || port->empty())
        throw UsageError("--port PORT is required");
    o.line.port = QString::fromStdString(*port);
    if (const std::string* t = parsed.Find("--baud"))
        o.line.baudRate = IntOption("--baud", *t, 1);
    if (const std::string* t = parsed.Find("--parity"))
        o.line.parity = ParityFromText(*t);
    if (const std::string* t = parsed.Find("--address"))
        o.address = static_cast<std::uint8_t>(TextToInt(*t)); // the low byte, as the window sends it
    if (const std::string* t = parsed.Find("--timeout"))
        o.timeoutMs = IntOption("--timeout", *t, 1);
    if (const std::string* t = parsed.Find("--retries"))
        o.retries = IntOption("--retries", *t, 0);
    o.json = parsed.Has("--json");
    o.verbose = parsed.Has("-v");
    return o;
}

std::string OpenFailure(const QString& port, const QString& reason)
{
    std::string line = "cannot open " + port.toStdString() + ": " + reason.toStdString();
    if (reason.contains(QStringLiteral("Permission denied"), Qt::CaseInsensitive)) {
        std::string groupName = "dialout";
#ifdef Q_OS_UNIX
        // Qt opens a bare name under /dev/.
        const QString path = port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
        struct stat st {};
        if (stat(path.toLocal8Bit().constData(), &st) == 0) {
            if (const struct group* g = getgrgid(st.st_gid); g != nullptr && st.st_gid != 0)
                groupName = g->gr_name;
        }
#endif
        line += " (add your user to the '" + groupName + "' group, e.g. sudo usermod -aG " + groupName
                + " $USER, then log in again)";
    } else if (reason.contains(QStringLiteral("locking"), Qt::CaseInsensitive)) {
        line += " (another program is using the port)";
    }
    return line;
}

#ifdef Q_OS_LINUX
// Ctrl-C and SIGTERM arrive as readable data on a signalfd, handled in the event loop like any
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
    void OnSignal(Session& session)
    {
        if (fd < 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &session, [this, &session] {
            signalfd_siginfo info;
            while (read(fd, &info, sizeof info) == sizeof info) {
            }
            session.RequestStop();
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
            {"--address", true, "A", "device address (default 1; find always asks address 255)"},
            {"--timeout", true, "MS", "reply deadline per attempt (default 1000)"},
            {"--retries", true, "N", "resend after a timeout up to N times (default 0)"},
            {"--json", false, "", "print one JSON object instead of key: value lines"},
            {"-v", false, "", "log the traffic (TX:/RX: lines) on stderr"},
        }};
    return group;
}

bool LiveContext::Open()
{
    QString reason;
    if (session.Open(options.line, &reason))
        return true;
    inv.err.Write(ErrorLine(OpenFailure(options.line.port, reason)));
    return false;
}

std::string LiveContext::Render(const Record& record) const
{
    return options.json ? RenderJson(record) : RenderLines(record);
}

int LiveContext::ReportFailure(const TransactionResult& r) const
{
    switch (r.outcome) {
    case TransactionResult::Exception:
        inv.out.Write(Render({{"exception", std::to_string(r.exceptionCode)}}));
        return kExitException;
    case TransactionResult::PortLost:
        inv.err.Write(ErrorLine("lost the port: " + r.lostReason.toStdString()));
        return kExitTimeout;
    case TransactionResult::Stopped:
        return kExitOk;
    case TransactionResult::Timeout:
    case TransactionResult::Ok:
        break;
    }
    inv.err.Write(ErrorLine("no valid reply within " + std::to_string(options.timeoutMs) + " ms"
                            + (options.retries > 0 ? " (" + std::to_string(options.retries + 1) + " attempts)"
                                                   : std::string())));
    return kExitTimeout;
}

int RunLive(const Invocation& inv, int (*body)(LiveContext&))
{
    const LiveOptions options = OptionsFrom(inv.args);
    // Before QCoreApplication and the port's thread exist, so the signal mask is everyone's.
    std::optional<StopSignals> stopSignals;
    stopSignals.emplace();
    int argc = 1;
    char name[] = "movara-cli";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    Output& err = inv.err;
    Session session(options.verbose ? std::function<void(const std::string&)>(
                                          [&err](const std::string& line) { err.Write(line + "\n"); })
                                    : std::function<void(const std::string&)>());
    stopSignals->OnSignal(session);
    LiveContext context{inv, options, session};
    return body(context);
}

} // namespace movara::cli
