// movara-trend: a trend chart of the transmitters, from a monitor log or live.

#include "CliPoller.h"
#include "MovaraVersion.h"
#include "Plot.h"
#include "Sources.h"
#include "StandardStreams.h"
#include "TrendOptions.h"
#include "TrendWindow.h"
#include "UiLanguage.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using namespace movara::trend;
using movara::ChooseUiLanguage;
using movara::InstallUiLanguage;

int Fail(int status, const std::string& message)
{
    // One line whatever the message holds, as the CLI's errors are.
    const std::string line = movara::cli::ErrorLine(message);
    std::fprintf(stderr, "movara-trend%s", line.substr(line.find(':')).c_str());
    return status;
}

// SIGINT and SIGTERM end the window as its close button does, so the port and its lock file are
// released on the way out: the signals are blocked in every thread (this is made before any
// starts) and read from a signalfd in the event loop.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        // Without the descriptor the signals keep their default action.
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

    void QuitOnSignal(QCoreApplication& app)
    {
        if (fd < 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [this, &app] {
            signalfd_siginfo info;
            while (read(fd, &info, sizeof info) == sizeof info)
                caught = static_cast<int>(info.ssi_signo);
            app.quit();
        });
    }
    // The status of the run: 130 or 143 after a signal, as the CLI's.
    int Status(int status) const { return caught != 0 ? 128 + caught : status; }

private:
    sigset_t mask;
    int fd = -1;
    int caught = 0;
    std::unique_ptr<QSocketNotifier> notifier;
};

// Bad lines on stderr, the first few of them: a damaged log must not bury the terminal.
class BadLines {
public:
    explicit BadLines(std::string file) : file(std::move(file)) {}
    void Report(const std::string& text)
    {
        if (++count <= kShown)
            Fail(0, file + ": " + text);
    }
    // Says how many were not shown.
    void End() const
    {
        if (count > kShown)
            Fail(0, file + ": " + std::to_string(count - kShown) + " more bad lines skipped");
    }

private:
    static constexpr int kShown = 20;
    std::string file;
    int count = 0;
};

int RunPlot(int argc, char** argv, const TrendArgs& a)
{
    // No display is needed: a picture is drawn on the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    InstallUiLanguage(app, ChooseUiLanguage(a.lang), QStringLiteral("movara-trend"));
    const ChartRenderer renderer(ChartFont());
    const QSize size(a.width, a.height);
    SceneRequest request;
    request.from = a.from;
    request.to = a.to;
    request.columns = renderer.Columns(size);
    request.rule = a.rule;
    request.reference = a.reference;
    FileScene file;
    try {
        file = SceneOfFile(a.file, request);
    } catch (const std::runtime_error& e) {
        return Fail(1, e.what());
    }
    BadLines bad(a.file);
    for (const BadLine& b : file.badLines)
        bad.Report(b.Describe());
    bad.End();
    QString error;
    if (!WritePicture(renderer, file.scene, size, QString::fromLocal8Bit(a.output.c_str()), &error))
        return Fail(1, error.toStdString());
    if (file.empty)
        return Fail(3, "no reading to draw in " + a.file + (a.from || a.to ? " between the times given" : ""));
    return 0;
}

int RunFile(int argc, char** argv, const TrendArgs& a)
{
    // Said before the display is opened, so a wrong name is reported even where none can be.
    if (std::FILE* f = std::fopen(a.file.c_str(), "rb"))
        std::fclose(f);
    else
        return Fail(1, "cannot read " + a.file + ": " + std::strerror(errno));
    StopSignals stopSignals;
    QApplication app(argc, argv);
    stopSignals.QuitOnSignal(app);
    InstallUiLanguage(app, ChooseUiLanguage(a.lang), QStringLiteral("movara-trend"));
    TrendWindow window(QString::fromLocal8Bit(a.file.c_str()), a.rule, a.reference, false);
    BadLines bad(a.file);
    FileFollower follower(
        QString::fromLocal8Bit(a.file.c_str()), [&window](const Reading& r) { window.Add(r); },
        [&window] { window.Clear(); },
        [&window, &bad](const std::string& text) {
            bad.Report(text);
            window.ReportBadLine(text);
        });
    QString reason;
    if (!follower.Start(&reason))
        return Fail(1, "cannot read " + a.file + ": " + reason.toStdString());
    window.show();
    return stopSignals.Status(app.exec());
}

int RunLive(int argc, char** argv, const TrendArgs& a)
{
    // The port is opened before the display, so a port that cannot be opened is reported as
    // such wherever the program runs; readings wait in the event queue for the window.
    StopSignals stopSignals;
    const movara::cli::LiveOptions options = movara::cli::LineOptionsFrom(a.parsed);
    CliPoller poller(options, a.addresses, a.intervalMs);
    TrendWindow* shown = nullptr;
    std::string reason;
    if (!poller.Start([&shown](const Reading& r) { shown->Add(r); }, &reason))
        return Fail(4, reason);
    QApplication app(argc, argv);
    stopSignals.QuitOnSignal(app);
    InstallUiLanguage(app, ChooseUiLanguage(a.lang), QStringLiteral("movara-trend"));
    TrendWindow window(QString::fromStdString(options.line.port), a.rule, a.reference, true);
    shown = &window;
    window.show();
    const int status = app.exec();
    poller.Stop();
    return stopSignals.Status(status);
}

} // namespace

int main(int argc, char** argv)
{
    // Before a port or a file is opened, so none can take a closed stream's number.
    if (!movara::line::HoldStandardStreams()) {
        std::fprintf(stderr, "movara-trend: %s\n", movara::line::kStandardStreamsUnheld);
        return 1;
    }
    TrendArgs a;
    try {
        a = ParseTrendArgs(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const movara::cli::UsageError& e) {
        return Fail(2, e.what());
    }
    switch (a.mode) {
    case TrendArgs::Mode::Help:
        std::fputs(TrendUsage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case TrendArgs::Mode::Version:
        std::printf("movara-trend %s\n", MOVARA_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case TrendArgs::Mode::Plot:
        return RunPlot(argc, argv, a);
    case TrendArgs::Mode::File:
        return RunFile(argc, argv, a);
    case TrendArgs::Mode::Live:
        return RunLive(argc, argv, a);
    }
    return 0;
}
