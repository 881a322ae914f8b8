// The window against the simulated transmitter, as an operator would use the two together.

#include "FormFixture.h"
#include "Process.h"

#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kReplyWaitMs = 3000;

std::vector<std::string> SimArgv(const QStringList& arguments)
{
    std::vector<std::string> argv{MOVARA_SIM_PATH};
    for (const QString& a : arguments)
        argv.push_back(a.toStdString());
    return argv;
}

// movara-sim on a pseudo-terminal of its own (the tests' one runner); stopped when the test
// ends.
struct Simulator {
    explicit Simulator(const QStringList& arguments)
        : process(SimArgv(arguments)), port(QString::fromStdString(process.Port()))
    {
    }
    // Must stay declared before port: members are initialised in declaration order, and port is
    // read from the running process.
    movara::test::SimProcess process;
    QString port;
};

} // namespace

class SimTests : public QObject {
    Q_OBJECT

private slots:
    void readFindAndWriteOnTheSimulator();
    void exceptionFromTheSimulator();
};

// One connection carries the whole sequence, and steps build on each other: the find supplies the
// address for the reads, and the settings read fills boxes that the write then sends.
void SimTests::readFindAndWriteOnTheSimulator()
{
    Simulator sim({QStringLiteral("--address"), QStringLiteral("3"), QStringLiteral("--temperature"),
                   QStringLiteral("-4.5"), QStringLiteral("--humidity"), QStringLiteral("61.2")});
    QVERIFY2(sim.port.startsWith(QLatin1String("/dev/")), qPrintable(sim.port));
    FormUnderTest ui;
    QVERIFY(ConnectTo(*ui, sim.port));

    Click(ui->BitBtn7);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit6->text(), QStringLiteral("3"));

    Click(ui->BitBtn2);
    // The status already shows 正常 from the find, so waiting on it would end at once; the value box
    // is what proves a new reply.
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit1->text(), Dec(QStringLiteral("-4.5")), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit2->text(), Dec(QStringLiteral("61.2")));
    QCOMPARE(ui->StatusPanel(5), QStringLiteral("正常"));

    Click(ui->BitBtn3);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit7->text(), QStringLiteral("0105"), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit3->text(), QStringLiteral("3"));
    QCOMPARE(ui->ComboBox1->currentText(), QStringLiteral("9600"));
    QCOMPARE(ui->ComboBox2->currentText(), QStringLiteral("N 8 1"));

    // New address 9 at 19200: the tool follows, and the device answers there.
    TypeInto(ui->LabeledEdit3, QStringLiteral("9"));
    // Entry 4 of the rate list is 19200, as the checks after the write confirm.
    ui->ComboBox1->setCurrentIndex(4);
    Click(ui->BitBtn4);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("操作成功"), kReplyWaitMs);
    QCOMPARE(ui->LabeledEdit6->text(), QStringLiteral("9"));
    QCOMPARE(ui->ComboBox3->currentText(), QStringLiteral("19200"));
    QCOMPARE(ui->Comm1.BaudRate(), 19200);

    // Without this the -4.5 of the first read would satisfy the wait below before the device had
    // answered at the new address and rate.
    ui->LabeledEdit1->clear();
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->LabeledEdit1->text(), Dec(QStringLiteral("-4.5")), kReplyWaitMs);
    // Five exchanges (find, read, settings read, write, read) with a request line and a reply line
    // each make 10.
    QCOMPARE(LogLines(*ui).size(), 10);
    QVERIFY(ui.shown.isEmpty());
    Click(ui->BitBtn6);
}

void SimTests::exceptionFromTheSimulator()
{
    Simulator sim({QStringLiteral("--exception"), QStringLiteral("2")});
    FormUnderTest ui;
    QVERIFY(ConnectTo(*ui, sim.port));
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("错误"), kReplyWaitMs);
    QCOMPARE(LogLines(*ui).value(1), QStringLiteral("RX: 01 83 02 C0 F1"));
    QVERIFY(!ui->Timer1.isActive());
    Click(ui->BitBtn6);
}

QTEST_MAIN(SimTests)
#include "SimTests.moc"
