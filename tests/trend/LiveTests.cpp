// The live window against movara-sim on a pseudo-terminal: readings arrive as they are taken
// (awaited through the window's store, never by sleeping), a device that falls silent leaves a
// gap, and a simulator that goes away is a gap too ("disconnected").

#include "CliPoller.h"
#include "PortLock.h"
#include "TrendWindow.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace movara::trend;

namespace {

// The last entry of a device's series, if any.
const Point* Last(const Store& store, int address)
{
    const auto it = store.Devices().find(address);
    if (it == store.Devices().end() || it->second.Size() == 0)
        return nullptr;
    return &it->second.At(it->second.Size() - 1);
}

bool LastIsGap(const Store& s, int a) { return Last(s, a) != nullptr && Last(s, a)->IsGap(); }
bool LastIsReading(const Store& s, int a) { return Last(s, a) != nullptr && !Last(s, a)->IsGap(); }

movara::cli::LiveOptions LineFor(const QString& port)
{
    movara::cli::ParsedArgs args;
    args.values["--port"] = port.toStdString();
    args.values["--timeout"] = "150";
    return movara::cli::LineOptionsFrom(args);
}

} // namespace

class LiveTests : public QObject {
    Q_OBJECT
private slots:
    void ReadingsGapsAndALostPort()
    {
        QProcess sim;
        sim.start(QStringLiteral(MOVARA_SIM_PATH), {QStringLiteral("--address"), QStringLiteral("1,2"),
                                                    QStringLiteral("--temperature"), QStringLiteral("22.0,25.0"),
                                                    QStringLiteral("--drift"), QStringLiteral("30"),
                                                    QStringLiteral("--jitter"), QStringLiteral("0.1"),
                                                    QStringLiteral("--seed"), QStringLiteral("5")});
        QVERIFY(sim.waitForStarted(5000));
        QTRY_VERIFY(sim.canReadLine());
        const QString port = QString::fromUtf8(sim.readLine()).trimmed();
        QVERIFY(port.startsWith(QStringLiteral("/dev/")));
        const auto pid = static_cast<pid_t>(sim.processId());

        TrendWindow window(port, DefaultSteadyRule(), std::nullopt, true);
        CliPoller poller(LineFor(port), {1, 2}, 100);
        std::string reason;
        QVERIFY2(poller.Start([&window](const Reading& r) { window.Add(r); }, &reason), reason.c_str());
        const Store& store = window.Readings();

        // Readings of both devices, each at its own level and rising with the drift.
        QTRY_VERIFY_WITH_TIMEOUT(store.Devices().size() == 2 && store.Devices().at(1).Size() >= 8
                                     && store.Devices().at(2).Size() >= 8,
                                 10000);
        const Series& first = store.Devices().at(1);
        const Series& second = store.Devices().at(2);
        QVERIFY(!first.At(0).IsGap() && !second.At(0).IsGap());
        QVERIFY(std::abs(first.At(0).temperature - 220) <= 5);
        QVERIFY(std::abs(second.At(0).temperature - 250) <= 5);
        for (std::size_t i = 1; i < first.Size(); ++i)
            QVERIFY(first.At(i).ms > first.At(i - 1).ms);

        // Silenced mid-run: both lines break, and go on when the device answers again.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QTRY_VERIFY_WITH_TIMEOUT(LastIsGap(store, 1) && LastIsGap(store, 2), 10000);
        QCOMPARE(Last(store, 1)->AsReading(1).status, Reading::Timeout);
        QCOMPARE(::kill(pid, SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(LastIsReading(store, 1) && LastIsReading(store, 2), 10000);
        const Scene scene = window.Chart()->CurrentScene(QSize(800, 480));
        QCOMPARE(scene.devices.size(), std::size_t(2));
        for (const DeviceView& d : scene.devices) {
            QCOMPARE(d.quantity[0].pieces.size(), std::size_t(2));
            QCOMPARE(d.quantity[1].pieces.size(), std::size_t(2));
        }

        // The simulator ends: the port is gone, which is a gap of its own kind.
        sim.kill();
        QVERIFY(sim.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(LastIsGap(store, 1) && LastIsGap(store, 2), 10000);
        QCOMPARE(Last(store, 2)->AsReading(2).status, Reading::Disconnected);
        poller.Stop();
    }

    // The program: SIGTERM closes the window and releases the port; a port that cannot be
    // opened is said so even without a display.
    void TheProgramReleasesThePortOnSIGTERM()
    {
        QProcess sim;
        sim.start(QStringLiteral(MOVARA_SIM_PATH), QStringList{});
        QVERIFY(sim.waitForStarted(5000));
        QTRY_VERIFY(sim.canReadLine());
        const QString port = QString::fromUtf8(sim.readLine()).trimmed();
        QProcess trend;
        trend.start(QStringLiteral(MOVARA_TREND_PATH),
                    {QStringLiteral("--port"), port, QStringLiteral("--interval"), QStringLiteral("0.2"), QStringLiteral("-v")});
        QVERIFY(trend.waitForStarted(5000));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += trend.readAllStandardError()).contains("RX: 01 03 04"), 10000);
        const QString lock = QString::fromStdString(movara::line::PortLock::FileFor(port.toStdString()));
        QVERIFY2(QFile::exists(lock), qPrintable(lock));
        trend.terminate();
        QVERIFY(trend.waitForFinished(5000));
        QCOMPARE(trend.exitStatus(), QProcess::NormalExit);
        QCOMPARE(trend.exitCode(), 143);
        QVERIFY(!QFile::exists(lock));

        QProcess refused;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        refused.setProcessEnvironment(env);
        refused.start(QStringLiteral(MOVARA_TREND_PATH), {QStringLiteral("--port"), QStringLiteral("/dev/movara-trend-none")});
        QVERIFY(refused.waitForFinished(10000));
        QCOMPARE(refused.exitCode(), 4);
        QVERIFY(refused.readAllStandardError().contains("movara-trend: cannot open /dev/movara-trend-none: "));
    }

    void APortThatCannotOpenIsSaidSo()
    {
        CliPoller poller(LineFor(QStringLiteral("/dev/movara-trend-no-such-port")), {1}, 100);
        std::string reason;
        QVERIFY(!poller.Start([](const Reading&) {}, &reason));
        QVERIFY2(reason.rfind("cannot open /dev/movara-trend-no-such-port: ", 0) == 0, reason.c_str());
    }
};

QTEST_MAIN(LiveTests)
#include "LiveTests.moc"
