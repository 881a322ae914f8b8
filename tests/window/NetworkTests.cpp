// The window on a serial server across the network: movara-sim --listen on real sockets of
// 127.0.0.1, typed into the port box as an operator would.

#include "FormFixture.h"
#include "NetPeers.h"
#include "Process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kReplyWaitMs = 3000;
// The window's bound on a serial server's open, and room for a loaded machine.
constexpr int kOpenEndsWithinMs = movara::TComm::kNetworkOpenMs + 3000;

// movara-sim serving its devices on `listen` (tcp:127.0.0.1:0 or mbtcp:127.0.0.1:0); Port() is
// what to type into the port box.
struct ListeningSim {
    explicit ListeningSim(const QString& listen, const QStringList& more = {})
        : process(Argv(listen, more)), port(QString::fromStdString(process.Port()))
    {
    }
    static std::vector<std::string> Argv(const QString& listen, const QStringList& more)
    {
        std::vector<std::string> argv{MOVARA_SIM_PATH, "--listen", listen.toStdString()};
        for (const QString& a : more)
            argv.push_back(a.toStdString());
        return argv;
    }
    movara::test::SimProcess process;
    QString port;
};

// Types the port and presses "连接"; waits for the connect to end. True when the port opened.
bool ConnectAcross(TForm1& form, const QString& port)
{
    TypeInto(form.ComboBox5->lineEdit(), port);
    Click(form.BitBtn1);
    QElapsedTimer waited;
    waited.start();
    while (form.Comm1.IsOpening() && waited.elapsed() < kOpenEndsWithinMs)
        QTest::qWait(10);
    return form.Comm1.IsOpen();
}

// A name server that takes every question and never answers, on 127.0.0.1:53 (the test runs
// where that is the system's name server, and where it may listen there).
struct SilentNameServer {
    int fd = -1;
    SilentNameServer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SilentNameServer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Whether a question came (and was left unanswered).
    bool Asked() const
    {
        char buffer[512];
        return fd >= 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
};

// How often a 50 ms timer of the window's thread fired in the second that follows.
int TicksOfASecond()
{
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    QTest::qWait(1000);
    return ticks;
}

// The test process's resident memory, in KiB.
long ResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    return -1;
}

} // namespace

class NetworkTests : public QObject {
    Q_OBJECT

private slots:
    void typedServerConnectsAndReads_data();
    void typedServerConnectsAndReads();
    void rfc2217ConnectSetsTheFarEndAndFollowsAWrittenRate();
    void lostConnectionIsALostPort();
    void refusedAndMistypedServersFailAsAnOpen();
    void pendingNameLookupLeavesTheWindowRunning();
    void floodingServerLeavesTheWindowRunning();
};

void NetworkTests::typedServerConnectsAndReads_data()
{
    QTest::addColumn<QString>("listen");
    QTest::newRow("raw RTU over TCP") << QStringLiteral("tcp:127.0.0.1:0");
    // Modbus TCP: the reassembly still gets RTU frames with their checksum, find included.
    QTest::newRow("Modbus TCP") << QStringLiteral("mbtcp:127.0.0.1:0");
}

void NetworkTests::typedServerConnectsAndReads()
{
    QFETCH(QString, listen);
    ListeningSim sim(listen, {QStringLiteral("--address"), QStringLiteral("3"), QStringLiteral("--temperature"),
                              QStringLiteral("-4.5"), QStringLiteral("--humidity"), QStringLiteral("61.2")});
    QVERIFY2(sim.port.contains(QLatin1String("://127.0.0.1:")), qPrintable(sim.port));
    FormUnderTest ui;
    // The PC-side boxes do not reach a server that fixes its line: any rate connects.
    TypeInto(ui->ComboBox3->lineEdit(), QStringLiteral("1200"));
    QVERIFY(ConnectAcross(*ui, sim.port));
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("打开"));
    QVERIFY(!ui->BitBtn1->isEnabled());
    QVERIFY(ui->BitBtn6->isEnabled());
    QVERIFY(!ui->ComboBox5->isEnabled());
    QVERIFY(ui.shown.isEmpty());

    Click(ui->BitBtn7);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit6->text(), QStringLiteral("3"));

    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit1->text(), Dec(QStringLiteral("-4.5")), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit2->text(), Dec(QStringLiteral("61.2")));

    Click(ui->BitBtn3);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit7->text(), QStringLiteral("0105"), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit3->text(), QStringLiteral("3"));
    QCOMPARE(ui->ComboBox1->currentText(), QStringLiteral("9600"));
    QCOMPARE(ui->ComboBox2->currentText(), QStringLiteral("N 8 1"));
    Click(ui->BitBtn6);
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
    QVERIFY(ui->BitBtn1->isEnabled());
}

void NetworkTests::rfc2217ConnectSetsTheFarEndAndFollowsAWrittenRate()
{
    // A device that answers only at 19200 N, behind ser2net, which starts its line at 9600.
    movara::test::SimProcess sim({MOVARA_SIM_PATH, "--address", "2", "--baud", "19200", "--parity-check"});
    movara::test::Ser2net server(sim.Port(), movara::test::Ser2net::Rfc2217);
    FormUnderTest ui;
    TypeInto(ui->ComboBox3->lineEdit(), QStringLiteral("19200"));
    TypeInto(ui->LabeledEdit6, QStringLiteral("2"));
    QVERIFY(ConnectAcross(*ui, QString::fromStdString(server.Url())));
    Click(ui->BitBtn3);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit7->text(), QStringLiteral("0105"), kReplyWaitMs);
    QCOMPARE(ui->ComboBox1->currentText(), QStringLiteral("19200"));

    // The device moves to 2400: the window's rate follows at the far end, and it answers there.
    ui->ComboBox1->setCurrentIndex(1);
    Click(ui->BitBtn4);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("操作成功"), kReplyWaitMs);
    QCOMPARE(ui->ComboBox3->currentText(), QStringLiteral("2400"));
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit1->text(), Dec(QStringLiteral("23.5")), kReplyWaitMs);
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("打开"));
}

void NetworkTests::lostConnectionIsALostPort()
{
    auto sim = std::make_unique<ListeningSim>(QStringLiteral("tcp:127.0.0.1:0"));
    FormUnderTest ui;
    QVERIFY(ConnectAcross(*ui, sim->port));
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);

    // The server goes away: the window shows the port as lost, as for an unplugged adapter,
    // and the connect may be tried again.
    sim.reset();
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(1), QStringLiteral("error"), kReplyWaitMs);
    QVERIFY(!ui->Comm1.IsOpen());
    QVERIFY(ui->BitBtn1->isEnabled());
    QVERIFY(!ui->BitBtn6->isEnabled());
    QVERIFY(!ui->BitBtn2->isEnabled());
    QVERIFY(ui->ComboBox5->isEnabled());
    QVERIFY(ui->Timer2.isActive());
    QVERIFY(ui.shown.isEmpty());

    // Back on another port, the same window reads again.
    ListeningSim again(QStringLiteral("tcp:127.0.0.1:0"));
    ui->LabeledEdit1->clear();
    QVERIFY(ConnectAcross(*ui, again.port));
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit1->text(), Dec(QStringLiteral("23.5")), kReplyWaitMs);
}

void NetworkTests::refusedAndMistypedServersFailAsAnOpen()
{
    // A server that stopped leaves its port refusing connections.
    QString refused;
    {
        ListeningSim sim(QStringLiteral("tcp:127.0.0.1:0"));
        refused = sim.port;
    }
    struct Case {
        QString port;
        QString line;
    };
    const QList<Case> cases{
        {refused, QStringLiteral("无法打开 %1：connection refused").arg(refused)},
        {QStringLiteral("tcp://127.0.0.1"),
         QStringLiteral("无法打开 tcp://127.0.0.1：bad port \"tcp://127.0.0.1\": no port; write tcp://HOST:PORT")},
    };
    FormUnderTest ui;
    for (const Case& c : cases) {
        ui->ListBox1->clear();
        ui.shown.clear();
        QVERIFY2(!ConnectAcross(*ui, c.port), qPrintable(c.port));
        QCOMPARE(ui.shown.size(), 1);
        QCOMPARE(ui.shown[0].kind, QStringLiteral("plain"));
        QCOMPARE(ui.shown[0].text, QStringLiteral("打开端口错误,可能已被打开"));
        QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
        QCOMPARE(LogLines(*ui), QStringList{c.line});
        // A failed connect changes no enabled state.
        QVERIFY(ui->BitBtn1->isEnabled());
        QVERIFY(!ui->BitBtn6->isEnabled());
        QVERIFY(ui->ComboBox5->isEnabled());
    }
}

void NetworkTests::pendingNameLookupLeavesTheWindowRunning()
{
    SilentNameServer nameServer;
    QVERIFY2(nameServer.fd >= 0, "run through with-silent-name-server.sh: no name server of the test's own");
    FormUnderTest ui;
    const QString port = QStringLiteral("tcp://gateway.movara.example:4001");
    TypeInto(ui->ComboBox5->lineEdit(), port);

    QElapsedTimer clock;
    clock.start();
    Click(ui->BitBtn1);
    QVERIFY2(clock.elapsed() < 500, "the connect waited for the name lookup");
    QVERIFY(ui->Comm1.IsOpening());
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("连接中..."));
    QVERIFY(!ui->BitBtn1->isEnabled());

    // While the lookup is pending the window's timers fire and it takes typing.
    const int ticks = TicksOfASecond();
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY(ui->Timer2.isActive());
    TypeInto(ui->LabeledEdit6, QStringLiteral("7"));
    QCOMPARE(ui->LabeledEdit6->text(), QStringLiteral("7"));
    QVERIFY(ui->Comm1.IsOpening());
    QVERIFY(nameServer.Asked());

    // The lookup is bounded: the connect then fails as any open does, naming the server.
    QTRY_VERIFY_WITH_TIMEOUT(!ui->Comm1.IsOpening(), kOpenEndsWithinMs);
    QVERIFY2(clock.elapsed() >= movara::TComm::kNetworkOpenMs - 100, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].text, QStringLiteral("打开端口错误,可能已被打开"));
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
    QCOMPARE(LogLines(*ui), QStringList{QStringLiteral("无法打开 %1：timed out looking up the name").arg(port)});
    QVERIFY(ui->BitBtn1->isEnabled());

    // A window closed while a lookup is pending gives the open up, and nothing is told later.
    Click(ui->BitBtn1);
    QVERIFY(ui->Comm1.IsOpening());
    clock.restart();
    ui.form.reset();
    QVERIFY2(clock.elapsed() < 500, "closing waited for the name lookup");
    QTest::qWait(200);
    QCOMPARE(ui.shown.size(), 1);
}

void NetworkTests::floodingServerLeavesTheWindowRunning()
{
    // A server that never stops sending (a broken or hostile one; a real line cannot). The
    // window takes each chunk with its settle pause, so it is slow while this goes on; what
    // matters is that it is not stuck and heaps nothing up.
    movara::test::HostileServer flood(movara::test::HostileServer::Flood);
    FormUnderTest ui;
    QVERIFY(ConnectAcross(*ui, QString::fromStdString(flood.Url("tcp"))));
    const long before = ResidentKib();
    Click(ui->BitBtn2);
    QTest::qWait(2000);
    QVERIFY2(ResidentKib() - before < 32 * 1024,
             qPrintable(QStringLiteral("%1 KiB, then %2 KiB").arg(before).arg(ResidentKib())));

    QElapsedTimer clock;
    clock.start();
    Click(ui->BitBtn6);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
    QVERIFY(ui->BitBtn1->isEnabled());

    // Once the few chunks already handed over are taken, the window's timers run as before.
    QTest::qWait(2000);
    const int ticks = TicksOfASecond();
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
}

QTEST_MAIN(NetworkTests)
#include "NetworkTests.moc"
