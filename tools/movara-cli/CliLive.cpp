/*
 * Runs the commands that talk to a device: one request and its reply, a repeated reading, or the
 * longer scan and calibrate procedures. RunLive sets up signal handling and then the Qt
 * application, and RunCommand parses the options, opens the Session and prints the decoded reply
 * or has ReportFailure explain what went wrong. Option texts are converted before the port is
 * opened, so a bad one costs no traffic. Errors in the command line travel as exceptions up to
 * RunLive, whereas device and port failures come back as results and become exit statuses.
 */
#include "CliLive.h"

#include "CliCore.h"
#include "Commands/Commission.h"
#include "Session.h"
#include "TextConv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <QSocketNotifier>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

void Print(std::FILE* stream, const std::string& text)
{
    // Whole lines in one write, so an interrupted run never leaves half a line behind.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void Fail(const std::string& line) { Print(stderr, ErrorLine(line)); }

struct CommonOptions {
    LineSettings line;
    std::uint8_t address = 1;
    int timeoutMs = 1000;
    int retries = 0;
    bool json = false;
    bool verbose = false;
};

const std::vector<OptionSpec> kCommonSpecs{
    {"--port", true}, {"--baud", true}, {"--parity", true}, {"--address", true},
    {"--timeout", true}, {"--retries", true}, {"--json", false}, {"-v", false},
};

// ParseOptions refuses names missing from this list, so an option has to be added here as well as
// where it is read. The list for scan is separate: it leaves out --timeout and --retries.
std::vector<OptionSpec> SpecsFor(const std::string& command)
{
    if (command == "scan") {
        return {{"--port", true}, {"--baud", true}, {"--parity", true}, {"--address", true},
                {"--all", false}, {"--turnaround", true}, {"--json", false}, {"-v", false}};
    }
    std::vector<OptionSpec> specs = kCommonSpecs;
    if (command == "write") {
        for (const char* name : {"--new-address", "--baud-index", "--parity-index", "--temp-cal", "--hum-cal", "--settle"})
            specs.push_back({name, true});
        specs.push_back({"--verify", false});
    } else if (command == "calibrate") {
        for (const char* name : {"--temperature", "--humidity", "--samples", "--interval", "--max-spread", "--settle"})
            specs.push_back({name, true});
        specs.push_back({"--yes", false});
    } else if (command == "monitor") {
        specs.push_back({"--interval", true});
        specs.push_back({"--count", true});
        specs.push_back({"--csv", false});
    }
    return specs;
}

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

CommonOptions CommonFrom(const ParsedArgs& parsed)
{
    CommonOptions o;
    const std::string* port = parsed.Find("--port");
    // An empty name, as in "--port=", counts as missing.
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

// What a write is to change; unset fields come from a read of the settings.
struct WriteFields {
    // Optionals tell "not given" from a given value without reserving a number for it, which
    // matters because -1 is an accepted index. When all five are set, RunCommand skips the
    // settings read.
    std::optional<std::int32_t> address, baudIndex, parityIndex;
    std::optional<std::int16_t> temperatureCalibration, humidityCalibration;
    bool Complete() const
    {
        return address && baudIndex && parityIndex && temperatureCalibration && humidityCalibration;
    }
};

WriteFields WriteFieldsFrom(const ParsedArgs& parsed)
{
    WriteFields w;
    if (const std::string* t = parsed.Find("--new-address"))
        w.address = TextToInt(*t);
    if (const std::string* t = parsed.Find("--baud-index"))
        w.baudIndex = TextToInt(*t);
    if (const std::string* t = parsed.Find("--parity-index"))
        w.parityIndex = TextToInt(*t);
    if (const std::string* t = parsed.Find("--temp-cal"))
        w.temperatureCalibration = CalibrationTenths(TextToFloat(*t, '.'));
    if (const std::string* t = parsed.Find("--hum-cal"))
        w.humidityCalibration = CalibrationTenths(TextToFloat(*t, '.'));
    return w;
}

// Adds a hint for two causes, recognised by words in the reason text; with other wording the
// reason is printed alone. For a refused permission the group to join is looked up from the port
// itself.
std::string OpenFailure(const QString& port, const QString& reason)
{
    std::string line = "cannot open " + port.toStdString() + ": " + reason.toStdString();
    if (reason.contains(QStringLiteral("Permission denied"), Qt::CaseInsensitive)) {
        std::string groupName = "dialout";
#ifdef Q_OS_UNIX
        // Qt opens a bare name under /dev/.
        const QString path = port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
        struct stat st {};
        // The fallback name stays if the path cannot be examined, the group has no entry, or the
        // port belongs to group 0, which is root's own and not one to suggest joining. A port
        // owned by group uucp yields "uucp". The name is copied at once because getgrgid returns
        // storage that a later call may overwrite.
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

std::string Render(const Record& record, bool json) { return json ? RenderJson(record) : RenderLines(record); }

// Reports a transaction that did not end with the awaited reply; returns the exit status.
int ReportFailure(const TransactionResult& r, const CommonOptions& o)
{
    // An exception is an answer from the device, so it goes to stdout in the chosen format; a lost
    // port and a timeout go to stderr, and a stop prints nothing. Callers come here only with an
    // outcome other than Ok.
    switch (r.outcome) {
    case TransactionResult::Exception:
        Print(stdout, Render({{"exception", std::to_string(r.exceptionCode)}}, o.json));
        return kExitException;
    case TransactionResult::PortLost:
        Fail("lost the port: " + r.lostReason.toStdString());
        return kExitTimeout;
    case TransactionResult::Stopped:
        return kExitInterrupted;
    case TransactionResult::Timeout:
    case TransactionResult::Ok:
        break;
    }
    // Retries count the resends after the first try, so 2 retries are reported as 3 attempts.
    Fail("no valid reply within " + std::to_string(o.timeoutMs) + " ms"
         + (o.retries > 0 ? " (" + std::to_string(o.retries + 1) + " attempts)" : std::string()));
    return kExitTimeout;
}

std::string Timestamp()
{
    // ISO 8601 local time with its offset from UTC.
    const QDateTime now = QDateTime::currentDateTime();
    // The sign comes from the offset itself, as the minutes are taken from its absolute value. An
    // offset of -12600 seconds is 210 minutes and gives "-03:30".
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString() + zone;
}

enum class MonitorFormat { Lines, Csv, Json };

// Makes one line for one reading, whatever the format. An outcome without a reading that is not an
// exception is labelled a timeout, which holds because Monitor deals with a stop and a lost port
// before calling this.
std::string MonitorLine(MonitorFormat format, const TransactionResult& r)
{
    const std::string time = Timestamp();
    const auto* reading = r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr;
    const std::string code = std::to_string(r.exceptionCode);
    switch (format) {
    case MonitorFormat::Csv:
        if (reading) {
            const Record f = ReadingFields(*reading);
            return time + "," + f[0].value + "," + f[1].value + ",ok\n";
        }
        // The three commas leave temperature and humidity empty but keep the four columns of the
        // header.
        return time + ",,," + (r.outcome == TransactionResult::Exception ? "exception " + code : "timeout") + "\n";
    case MonitorFormat::Json: {
        Record rec{{"time", time, true}};
        if (reading) {
            for (const Field& f : ReadingFields(*reading))
                rec.push_back(f);
        } else if (r.outcome == TransactionResult::Exception) {
            rec.push_back({"exception", code});
        } else {
            rec.push_back({"status", "timeout", true});
        }
        return RenderJson(rec);
    }
    case MonitorFormat::Lines:
        break;
    }
    if (reading) {
        const Record f = ReadingFields(*reading);
        return time + " temperature: " + f[0].value + " humidity: " + f[1].value + "\n";
    }
    return time + (r.outcome == TransactionResult::Exception ? " exception: " + code : " timeout") + "\n";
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
        // Non-blocking, so that the loop in OnSignal that empties the descriptor ends when nothing
        // is left instead of hanging.
        fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        // Without the descriptor the signals keep their default action: stopping at once.
        if (fd < 0)
            pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    }
    ~StopSignals()
    {
        // The notifier goes first, so it is never left watching a closed descriptor.
        notifier.reset();
        if (fd >= 0)
            close(fd);
    }
    // Called once the port is open. A signal that came earlier is not lost: it is blocked and
    // stays pending until the event loop sees the descriptor readable. The handler refers to the
    // session, which therefore also serves as the connection's context and ends it when destroyed.
    void OnSignal(Session& session)
    {
        if (fd < 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &session, [this, &session] {
            signalfd_siginfo info;
            // Reads until nothing is left; data still waiting would set off the notifier again.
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
// Without signalfd nothing is intercepted, so Ctrl-C keeps its default action.
class StopSignals {
public:
    void OnSignal(Session&) {}
};
#endif

// Checks its options, opens the port, then alternates one reading with one wait. Timeouts and
// exceptions are printed, count towards --count and do not end the run; a lost port does. Being
// stopped is a normal way to finish here and gives status 0.
int Monitor(Session& session, const CommonOptions& o, const ParsedArgs& parsed, StopSignals* stopSignals)
{
    double intervalS = 1.0;
    if (const std::string* t = parsed.Find("--interval")) {
        const long double v = TextToFloat(*t, '.');
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. The upper bound is 86400000 ms, which fits the int the timer takes.
        if (!(v >= 0 && v <= 86400))
            throw UsageError("--interval must be between 0 and 86400 seconds, not " + *t);
        intervalS = static_cast<double>(v);
    }
    std::optional<std::int32_t> count;
    if (const std::string* t = parsed.Find("--count"))
        count = IntOption("--count", *t, 1);
    if (parsed.Has("--csv") && o.json)
        throw UsageError("--csv and --json cannot be combined");
    const MonitorFormat format = parsed.Has("--csv") ? MonitorFormat::Csv
                                 : o.json           ? MonitorFormat::Json
                                                    : MonitorFormat::Lines;
    const qint64 intervalMs = static_cast<qint64>(std::llround(intervalS * 1000.0));

    QString reason;
    if (!session.Open(o.line, &reason)) {
        Fail(OpenFailure(o.line.port, reason));
        return kExitPort;
    }
    if (stopSignals)
        stopSignals->OnSignal(session);
    if (format == MonitorFormat::Csv)
        Print(stdout, "time,temperature,humidity,status\n");

    QElapsedTimer clock;
    clock.start();
    qint64 next = 0;
    for (std::int32_t done = 0; !count || done < *count; ++done) {
        const TransactionResult r = session.ReadData(o.address, o.timeoutMs, o.retries);
        if (r.outcome == TransactionResult::Stopped)
            return kExitOk;
        if (r.outcome == TransactionResult::PortLost)
            return ReportFailure(r, o);
        Print(stdout, MonitorLine(format, r));
        // Leaves before the wait, so the last reading is not followed by an idle interval.
        if (count && done + 1 >= *count)
            break;
        // Readings keep to a fixed rate; one that overran starts the next at once.
        next += intervalMs;
        // With a 1000 ms interval, a first reading done at 300 ms waits about 700 ms more. If it
        // is done only at 2300 ms, the due time moves from 1000 to 2300: the missed slots are
        // dropped instead of being made up in a burst, and the next one is due at 3300.
        if (next < clock.elapsed())
            next = clock.elapsed();
        // The wait runs an event loop so that signals are still noticed. Either the timer or
        // StopNow ends it. A stop requested earlier has to be tested first, since a quit sent
        // before exec has no effect, and the test afterwards tells a stop from the timer.
        QEventLoop wait;
        QTimer::singleShot(static_cast<int>(next - clock.elapsed()), &wait, &QEventLoop::quit);
        QObject::connect(&session, &Session::StopNow, &wait, &QEventLoop::quit);
        if (!session.StopRequested())
            wait.exec();
        if (session.StopRequested())
            return kExitOk;
    }
    return kExitOk;
}

CommissionIo IoFor(Session& session, bool json)
{
    return {session, [](const std::string& t) { Print(stdout, t); }, [](const std::string& t) { Print(stderr, t); },
            json, isatty(STDERR_FILENO) != 0};
}

// An empty function stands for no logging; calling one throws std::bad_function_call, so it has to
// be tested before use.
std::function<void(const std::string&)> TrafficLog(bool verbose)
{
    if (!verbose)
        return {};
    return [](const std::string& line) { Print(stderr, line + "\n"); };
}

// Reads --port itself instead of using CommonFrom, because baud rate, parity and address are left
// to ScanOptionsFrom. That function has to deliver at least one line setting, as the first is used
// to open the port.
int Scan(const ParsedArgs& parsed, StopSignals* stopSignals)
{
    const std::string* port = parsed.Find("--port");
    if (port == nullptr || port->empty())
        throw UsageError("--port PORT is required");
    const ScanOptions o = ScanOptionsFrom(parsed);
    Session session(TrafficLog(parsed.Has("-v")));
    const QString portName = QString::fromStdString(*port);
    // The first open tells a port that cannot be used from a device that is not there.
    QString reason;
    if (!session.Open({portName, BaudRateOf(o.settings.front().baudIndex), ParityOf(o.settings.front().parityIndex)},
                      &reason)) {
        Fail(OpenFailure(portName, reason));
        return kExitPort;
    }
    if (stopSignals)
        stopSignals->OnSignal(session);
    CommissionIo io = IoFor(session, parsed.Has("--json"));
    return RunScan(io, portName, o);
}

int Calibrate(const CommonOptions& c, const ParsedArgs& parsed, Session& session, StopSignals* stopSignals)
{
    const CalibrateOptions o = CalibrateOptionsFrom(parsed);
    // The shared option list admits --json, so it is refused here. This check and the one for a
    // terminal come before the port is opened.
    if (c.json)
        throw UsageError("calibrate prints key: value lines only; --json is not available");
    if (!o.yes && isatty(STDIN_FILENO) == 0)
        throw UsageError("calibrate asks before it writes, and there is no terminal to ask on: give --yes");
    QString reason;
    if (!session.Open(c.line, &reason)) {
        Fail(OpenFailure(c.line.port, reason));
        return kExitPort;
    }
    if (stopSignals)
        stopSignals->OnSignal(session);
    CommissionIo io = IoFor(session, false);
    return RunCalibrate(io, c.line, c.address, o, c.timeoutMs, c.retries);
}

// Expects args[0] to be a live command. Scan, monitor and calibrate branch off and open the port
// themselves; the remaining commands share the code below.
int RunCommand(const std::vector<std::string>& args, StopSignals* stopSignals)
{
    const std::string& command = args[0];
    const ParsedArgs parsed = ParseOptions(args, 1, SpecsFor(command));
    if (!parsed.positionals.empty())
        throw UsageError(command + ": unexpected argument '" + parsed.positionals.front() + "'");
    if (command == "scan")
        return Scan(parsed, stopSignals);
    const CommonOptions o = CommonFrom(parsed);

    Session session(TrafficLog(o.verbose));
    if (command == "monitor")
        return Monitor(session, o, parsed, stopSignals);
    if (command == "calibrate")
        return Calibrate(o, parsed, session, stopSignals);
    // In practice this concerns write alone: calibrate has already returned, and the other
    // commands reaching this point do not know --settle.
    if ((parsed.Has("--settle")) && !parsed.Has("--verify"))
        throw UsageError("--settle goes with --verify");
    const int settleMs = SettleOption(parsed);

    // Every text is converted before the port is touched.
    const WriteFields fields = command == "write" ? WriteFieldsFrom(parsed) : WriteFields{};

    QString reason;
    if (!session.Open(o.line, &reason)) {
        Fail(OpenFailure(o.line.port, reason));
        return kExitPort;
    }
    if (stopSignals)
        stopSignals->OnSignal(session);

    TransactionResult r;
    if (command == "find") {
        r = session.FindAddress(o.timeoutMs, o.retries);
    } else if (command == "read") {
        r = session.ReadData(o.address, o.timeoutMs, o.retries);
    } else if (command == "settings") {
        r = session.ReadSettings(o.address, o.timeoutMs, o.retries);
    } else {
        // Reached by elimination, so a new single-request command needs its own branch above, or
        // it would write settings. Fields not given keep what the device reports: with just
        // --temp-cal, the other four are read and sent back unchanged.
        DeviceSettings settings;
        if (!fields.Complete()) {
            const TransactionResult current = session.ReadSettings(o.address, o.timeoutMs, o.retries);
            if (current.outcome != TransactionResult::Ok)
                return ReportFailure(current, o);
            settings = std::get<DeviceSettings>(*current.decoded);
        }
        settings.address = fields.address.value_or(settings.address);
        settings.baudIndex = fields.baudIndex.value_or(settings.baudIndex);
        settings.parityIndex = fields.parityIndex.value_or(settings.parityIndex);
        settings.temperatureCalibration = fields.temperatureCalibration.value_or(settings.temperatureCalibration);
        settings.humidityCalibration = fields.humidityCalibration.value_or(settings.humidityCalibration);
        // Comes before the write, so an exception from this check leaves the device untouched.
        if (parsed.Has("--verify"))
            CheckFollowable(settings);
        // Sent to the address the device answers to now, not to the one it is being given.
        r = session.WriteSettings(o.address, settings, o.timeoutMs, o.retries);
        if (r.outcome == TransactionResult::Ok && parsed.Has("--verify")) {
            CommissionIo io = IoFor(session, o.json);
            return VerifyWrite(io, o.line, o.address, settings, settleMs, o.timeoutMs, o.retries);
        }
        if (r.outcome == TransactionResult::Ok) {
            // What the device now holds, in the form a settings read shows it (the registers
            // travel as 16 bits).
            DeviceSettings shown = settings;
            // An index of -1 is shown as 65535. The version is left out below, since no settings
            // read has taken place when all fields were given.
            shown.address = static_cast<std::uint16_t>(settings.address);
            shown.baudIndex = static_cast<std::uint16_t>(settings.baudIndex);
            shown.parityIndex = static_cast<std::uint16_t>(settings.parityIndex);
            Print(stdout, Render(SettingsFields(shown, false), o.json));
            return kExitOk;
        }
    }
    if (r.outcome != TransactionResult::Ok)
        return ReportFailure(r, o);
    // Find, read and settings arrive here; a successful write has already returned. The reply may
    // be dereferenced because the outcome is Ok.
    Print(stdout, Render(DecodedFields(*r.decoded), o.json));
    return kExitOk;
}

} // namespace

bool IsLiveCommand(std::string_view command)
{
    return command == "find" || command == "read" || command == "settings" || command == "write"
           || command == "monitor" || command == "scan" || command == "calibrate";
}

// Needs at least one word in args. Help is answered before any Qt object exists, so it works
// without a port.
int RunLive(int argc, char** argv, const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            Print(stdout, UsageText(true));
            return kExitOk;
        }
        if (a == "--")
            break;
    }
    // Before QCoreApplication and the port's thread exist, so the signal mask is everyone's.
    std::optional<StopSignals> stopSignals;
    // Find, read and settings go without, so Ctrl-C ends them at once. The commands listed here
    // can instead be stopped through the session.
    if (args[0] == "monitor" || args[0] == "scan" || args[0] == "write" || args[0] == "calibrate")
        stopSignals.emplace();
    QCoreApplication app(argc, argv);
    try {
        return RunCommand(args, stopSignals ? &*stopSignals : nullptr);
    } catch (const std::exception& e) {
        Fail(e.what());
        return kExitUsage;
    }
}

} // namespace movara::cli
