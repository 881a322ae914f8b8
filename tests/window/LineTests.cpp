// Connect and disconnect on the real window: line settings, the timing table, enabled states,
// the port messages.

#include "FormFixture.h"
#include "PtyPeer.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <initializer_list>

namespace {

const QString kTitle = QStringLiteral("window_line_tests");

// Name -> enabled, for the controls whose state the phases change.
QString EnabledStates(TForm1& form)
{
    QString states;
    for (QWidget* w : std::initializer_list<QWidget*>{form.BitBtn1, form.BitBtn6, form.BitBtn7,
                                                      form.BitBtn2, form.BitBtn3, form.BitBtn4,
                                                      form.BitBtn5, form.Button1, form.ComboBox5,
                                                      form.ComboBox3, form.ComboBox4, form.LabeledEdit7})
        states += w->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    return states;
}

// BitBtn1 BitBtn6 BitBtn7 BitBtn2 BitBtn3 BitBtn4 BitBtn5 Button1 ComboBox5 ComboBox3 ComboBox4 LabeledEdit7
const QString kStartUp = QStringLiteral("100000001111");
const QString kConnected = QStringLiteral("011110110000");

} // namespace

class LineTests : public QObject {
    Q_OBJECT

private slots:
    void enabledStatesThroughConnectAndDisconnect();
    void failedConnectChangesNoEnabledState();
    void connectSettings_data();
    void connectSettings();
    void baudTextThatDoesNotConvert();
};

void LineTests::enabledStatesThroughConnectAndDisconnect()
{
    PtyPeer peer;
    FormUnderTest ui;
    QCOMPARE(EnabledStates(*ui), kStartUp);

    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("打开"));
    QCOMPARE(EnabledStates(*ui), kConnected);
    QVERIFY(ui->Connected);
    QVERIFY(!ui->Timer2.isActive());

    // "设置" only after a read of the settings has been sent, reply or not.
    Click(ui->BitBtn3);
    QVERIFY(ui->BitBtn4->isEnabled());
    peer.Read(8);

    Click(ui->BitBtn6);
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
    QCOMPARE(EnabledStates(*ui), kStartUp);
    QVERIFY(!ui->Connected);
    QVERIFY(!ui->Comm1.IsOpen());
    QVERIFY(ui->Timer2.isActive());

    // Connecting again disables "设置" until the next read of the settings.
    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    QCOMPARE(EnabledStates(*ui), kConnected);
    Click(ui->BitBtn6);
    QVERIFY(ui.shown.isEmpty());
}

void LineTests::failedConnectChangesNoEnabledState()
{
    FormUnderTest ui;
    QVERIFY(!ConnectTo(*ui, QStringLiteral("/tmp/movara-no-such-port"), QStringLiteral("19200")));
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].kind, QStringLiteral("plain"));
    QCOMPARE(ui.shown[0].caption, kTitle);
    QCOMPARE(ui.shown[0].text, QStringLiteral("打开端口错误,可能已被打开"));
    QCOMPARE(ui->StatusPanel(1), QStringLiteral("关闭"));
    QCOMPARE(EnabledStates(*ui), kStartUp);
    QVERIFY(!ui->Connected);
    QVERIFY(ui->Timer2.isActive());
    // The timing row is applied before the open, also when the open fails.
    QCOMPARE(ui->SpeedClass, 4);
    QCOMPARE(ui->Comm1.ReadIntervalTimeout(), 10);
}

void LineTests::connectSettings_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<int>("parityIndex");
    QTest::addColumn<int>("speedClass");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("parity"); // movara::TParity
    QTest::addColumn<int>("lineBaud"); // as tcgetattr shows it

    using movara::TParity;
    QTest::newRow("19200 N 8 1") << "19200" << 0 << 4 << 10 << int(TParity::None) << 19200;
    QTest::newRow("1200 O 8 1") << "1200" << 1 << 0 << 160 << int(TParity::Odd) << 1200;
    QTest::newRow("4800 E 8 1") << "4800" << 2 << 2 << 60 << int(TParity::Even) << 4800;
    QTest::newRow("hex 0x2580 is 9600") << "0x2580" << 0 << 3 << 30 << int(TParity::None) << 9600;
    // A rate outside the table keeps the timing from before (the design's at start).
    QTest::newRow("38400, not in the table") << "38400" << 0 << 0 << 10 << int(TParity::None) << 38400;
}

void LineTests::connectSettings()
{
    QFETCH(QString, baud);
    QFETCH(int, parityIndex);
    QFETCH(int, speedClass);
    QFETCH(int, interval);
    QFETCH(int, parity);
    QFETCH(int, lineBaud);

    PtyPeer peer;
    FormUnderTest ui;
    ui->ComboBox4->setCurrentIndex(parityIndex);
    QVERIFY(ConnectTo(*ui, peer.SlavePath(), baud));
    QCOMPARE(ui->Comm1.CommName(), peer.SlavePath());
    QCOMPARE(ui->Comm1.BaudRate(), lineBaud);
    QCOMPARE(ui->SpeedClass, speedClass);
    QCOMPARE(ui->Comm1.ReadIntervalTimeout(), interval);
    QCOMPARE(int(ui->Comm1.Parity()), parity);
    QCOMPARE(ui->Comm1.ByteSize(), 8);
    QCOMPARE(ui->Comm1.StopBits(), movara::TStopBits::One);
    QCOMPARE(peer.OutputBaud(), lineBaud);
    Click(ui->BitBtn6);
}

void LineTests::baudTextThatDoesNotConvert()
{
    PtyPeer peer;
    FormUnderTest ui;
    QVERIFY(!ConnectTo(*ui, peer.SlavePath(), QStringLiteral("96OO")));
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].kind, QStringLiteral("error"));
    QCOMPARE(ui.shown[0].caption, kTitle);
    QCOMPARE(ui.shown[0].text, QStringLiteral("'96OO' is not a valid integer value."));
    QCOMPARE(ui->StatusPanel(1), QString());
    QCOMPARE(ui->Comm1.BaudRate(), 9600);
    QCOMPARE(ui->SpeedClass, 0);
    QCOMPARE(EnabledStates(*ui), kStartUp);
}

QTEST_MAIN(LineTests)
#include "LineTests.moc"
