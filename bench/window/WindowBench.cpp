// Times the real window against movara-sim on a pseudo-terminal: for each command, from the
// button press to the final status text, and what is left after the pauses the tool holds on
// purpose. Also the start-up to the shown window, the peak memory, and the CPU an idle
// disconnected window spends on its port-list refresh, listing on every refresh and listing only
// after a change, side by side.
//
//   bench_window [ROUNDS] [IDLE_SECONDS]   (default 20 rounds per command and baud rate, 60 s idle)

#include "Unit1.h"

#include "Process.h"

#include <LineTiming.h>
#include <PortList.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long PeakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Summary {
    double median, p90, max;
};

Summary Summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))]; };
    return {at(0.5), at(0.9), values.back()};
}

// Child: build and show the window, report the time since the parent's launch stamp.
int StartupChild()
{
    const long long launched = qEnvironmentVariable("MOVARA_BENCH_T0_NS").toLongLong();
    int argc = 1;
    char name[] = "bench_window";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TForm1 Form1;
    Form1.show();
    if (!QTest::qWaitForWindowExposed(&Form1))
        return 1;
    QCoreApplication::processEvents();
    std::printf("%lld %ld\n", MonotonicNs() - launched, PeakKb());
    return 0;
}

// movara-sim at a rate, with the tests' one runner.
struct Simulator {
    explicit Simulator(int baud)
        : process({MOVARA_SIM_PATH, "--baud", std::to_string(baud)}), port(QString::fromStdString(process.Port()))
    {
    }
    movara::test::SimProcess process;
    QString port;
};

// Presses the button and returns ms until panel 5 shows `final`, or -1.
double TimeCommand(TForm1& form, QPushButton* button, const QString& final)
{
    QEventLoop loop;
    Clock::time_point end{};
    auto watch = QObject::connect(&form, &TForm1::StatusPanelChanged, &loop, [&](int index, const QString& text) {
        if (index == 5 && text == final) {
            end = Clock::now();
            loop.quit();
        }
    });
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    const auto start = Clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    if (end == Clock::time_point{})
        loop.exec();
    QObject::disconnect(watch);
    if (end == Clock::time_point{})
        return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

int Commands(int rounds)
{
    std::printf("%-16s %6s %10s %10s %10s %8s %12s %12s\n", "command", "baud", "median ms", "p90 ms",
                "max ms", "fixed ms", "overhead md", "overhead max");
    std::vector<double> allOverheads;
    for (const int baud : {9600, 19200}) {
        Simulator sim(baud);
        if (sim.port.isEmpty()) {
            std::fprintf(stderr, "movara-sim did not start\n");
            return 1;
        }
        TForm1 form;
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return 1;
        form.ComboBox5->SetText(sim.port);
        form.ComboBox3->SetText(QString::number(baud));
        QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
        if (!form.Comm1.IsOpen()) {
            std::fprintf(stderr, "connect failed on %s\n", qPrintable(sim.port));
            return 1;
        }
        const int settle = movara::SettlePauseMs(form.SpeedClass);
        // Enables "设置" and fills the settings, so the write puts back what the device holds.
        TimeCommand(form, form.BitBtn3, QStringLiteral("正常"));

        struct Command {
            const char* name;
            QPushButton* button;
            QString final;
            int pause; // after SendFrame's 30 ms
        };
        const Command commands[] = {
            {"find address", form.BitBtn7, QStringLiteral("正常"), 100},
            {"read data", form.BitBtn2, QStringLiteral("正常"), 100},
            {"read settings", form.BitBtn3, QStringLiteral("正常"), 100},
            {"write settings", form.BitBtn4, QStringLiteral("操作成功"), 30},
        };
        for (const Command& c : commands) {
            std::vector<double> times;
            std::vector<double> overheads;
            const double fixed = 30 + c.pause + settle;
            for (int i = 0; i < rounds; ++i) {
                const double ms = TimeCommand(form, c.button, c.final);
                if (ms < 0) {
                    std::fprintf(stderr, "%s at %d: no final status\n", c.name, baud);
                    return 1;
                }
                times.push_back(ms);
                overheads.push_back(ms - fixed);
                allOverheads.push_back(ms - fixed);
                QTest::qWait(5);
            }
            const Summary t = Summarise(times);
            const Summary o = Summarise(overheads);
            std::printf("%-16s %6d %10.2f %10.2f %10.2f %8.0f %12.2f %12.2f\n", c.name, baud, t.median,
                        t.p90, t.max, fixed, o.median, o.max);
        }
        QTest::mouseClick(form.BitBtn6, Qt::LeftButton);
    }
    const Summary all = Summarise(allOverheads);
    std::printf("overhead over all commands: median %.2f ms, p90 %.2f ms, max %.2f ms (goal: median <= 5 ms)\n",
                all.median, all.p90, all.max);
    std::printf("peak memory of this process after the commands: %ld kB\n", PeakKb());
    return all.median <= 5.0 ? 0 : 2;
}

double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const timeval t[] = {usage.ru_utime, usage.ru_stime};
    double ms = 0;
    for (const timeval& part : t)
        ms += static_cast<double>(part.tv_sec) * 1e3 + static_cast<double>(part.tv_usec) / 1e3;
    return ms;
}

// Child: a disconnected window on the system's port list, left alone. Prints the CPU time it
// used and how often it listed the ports during `seconds`, after start-up and the first
// refresh. "every" lists on every refresh (no directory to watch), "watched" as the tool does.
int IdleChild(const QByteArray& mode, int seconds)
{
    int argc = 1;
    char name[] = "bench_window";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto listings = std::make_shared<int>(0);
    TFormOptions options;
    options.PortLister = [listings] {
        ++*listings;
        return movara::ListSerialPorts();
    };
    if (mode == "every")
        options.PortDirectories = QStringList{};
    TForm1 form(options);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    // A plain event loop: QTest::qWait would wake every 10 ms and cost more than the refresh.
    auto idle = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    idle(4000); // start-up and the first refresh, which lists in either case
    const double before = CpuMs();
    const int listedBefore = *listings;
    idle(seconds * 1000);
    std::printf("%.3f %d\n", CpuMs() - before, *listings - listedBefore);
    return 0;
}

int Idle(const QString& self, int seconds)
{
    struct Run {
        const char* mode;
        const char* label;
        std::unique_ptr<QProcess> child = std::make_unique<QProcess>();
        double cpuMs = -1;
        int listings = -1;
    };
    Run runs[] = {{"every", "lists on every refresh (before)"}, {"watched", "lists after a change (now)"}};
    // Side by side, so both see the same machine.
    for (Run& run : runs)
        run.child->start(self, {QStringLiteral("--idle-child"), QLatin1String(run.mode), QString::number(seconds)});
    for (Run& run : runs) {
        if (!run.child->waitForFinished((seconds + 30) * 1000) || run.child->exitCode() != 0) {
            std::fprintf(stderr, "idle child %s failed\n", run.mode);
            return 1;
        }
        const QList<QByteArray> out = run.child->readAllStandardOutput().trimmed().split(' ');
        run.cpuMs = out.value(0).toDouble();
        run.listings = out.value(1).toInt();
    }
    std::printf("idle disconnected window, port list refreshed every 3 s, %d s each, side by side:\n", seconds);
    std::printf("  %-34s %10s %12s %9s\n", "refresh", "CPU ms", "CPU ms/min", "listings");
    for (const Run& run : runs)
        std::printf("  %-34s %10.1f %12.2f %9d\n", run.label, run.cpuMs, run.cpuMs * 60.0 / seconds,
                    run.listings);
    const double now = runs[1].cpuMs * 60.0 / seconds;
    std::printf("  before/after: %.0f x less CPU (goal: under 10 ms per minute)\n",
                runs[0].cpuMs / std::max(runs[1].cpuMs, 0.001));
    return now < 10.0 ? 0 : 2;
}

int Startup(const QString& self, int runs)
{
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MOVARA_BENCH_T0_NS"), QString::number(MonotonicNs()));
        child.setProcessEnvironment(env);
        child.start(self, {QStringLiteral("--startup-child")});
        if (!child.waitForFinished(10000) || child.exitCode() != 0) {
            std::fprintf(stderr, "start-up child failed\n");
            return 1;
        }
        const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
        times.push_back(out.value(0).toDouble() / 1e6);
        peak = std::max(peak, out.value(1).toLong());
    }
    const Summary s = Summarise(times);
    std::printf("start-up to the shown window (%d runs, process launch included): median %.1f ms, max %.1f ms "
                "(goal < 300 ms)\n", runs, s.median, s.max);
    std::printf("peak memory at the shown window: %ld kB = %.1f MB (goal < 60 MB)\n", peak, peak / 1024.0);
    return (s.median < 300 && peak < 60 * 1024) ? 0 : 2;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && QByteArray(argv[1]) == "--startup-child")
        return StartupChild();
    if (argc > 3 && QByteArray(argv[1]) == "--idle-child")
        return IdleChild(argv[2], std::max(1, QByteArray(argv[3]).toInt()));
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 20;
    const int idleSeconds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 60;

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    const QString self = QCoreApplication::applicationFilePath();
    const int startup = Startup(self, 10);
    const int commands = Commands(rounds);
    const int idle = Idle(self, idleSeconds);
    for (const int result : {startup, commands, idle})
        if (result != 0)
            return result;
    return 0;
}
