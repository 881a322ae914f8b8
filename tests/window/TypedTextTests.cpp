// What the operator types into a drop-down is what the tool uses: nothing completes it, nothing
// rewrites it when the box is left, by Tab or by the mouse. A text that equals an entry exactly
// is that entry; any other text is no entry.

#include "FormFixture.h"
#include "PtyPeer.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int kReplyWaitMs = 3000;

void LeavingData()
{
    QTest::addColumn<QString>("leave");
    QTest::newRow("tab") << "tab";
    QTest::newRow("mouse") << "mouse";
}

} // namespace

class TypedTextTests : public QObject {
    Q_OBJECT

private slots:
    void typedPortOpensThatPort_data() { LeavingData(); }
    void typedPortOpensThatPort();
    void typedDeviceBaudIsWrittenAsNoEntry_data() { LeavingData(); }
    void typedDeviceBaudIsWrittenAsNoEntry();
    void typedParityInAnotherCaseKeepsThePreviousOne_data() { LeavingData(); }
    void typedParityInAnotherCaseKeepsThePreviousOne();
};

// With COM10 listed before COM1, a completing box turned "COM1" into "COM10".
void TypedTextTests::typedPortOpensThatPort()
{
    QFETCH(QString, leave);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPeer com10, com1, com3;
    const QStringList ports{dir.filePath(QStringLiteral("COM10")), dir.filePath(QStringLiteral("COM1")),
                            dir.filePath(QStringLiteral("COM3"))};
    QVERIFY(QFile::link(com10.SlavePath(), ports[0]));
    QVERIFY(QFile::link(com1.SlavePath(), ports[1]));
    QVERIFY(QFile::link(com3.SlavePath(), ports[2]));

    FormUnderTest ui([ports] { return ports; });
    TypeIntoBox(ui->ComboBox5, ports[1]);
    QVERIFY(LeaveBy(leave, ui->ComboBox5, ui->LabeledEdit6));
    QCOMPARE(ui->ComboBox5->currentText(), ports[1]);
    QCOMPARE(ui->ComboBox5->ItemIndex(), 1);

    Click(ui->BitBtn1);
    QVERIFY(ui->Comm1.IsOpen());
    QCOMPARE(ui->Comm1.CommName(), ports[1]);
    Click(ui->BitBtn2);
    QCOMPARE(HexText(com1.Read(8)), QStringLiteral("01 03 00 00 00 02 C4 0B"));
    QVERIFY(com10.Read(1, 50).isEmpty());
    Click(ui->BitBtn6);
    QVERIFY(ui.shown.isEmpty());
}

// "1" is no entry of the baud list, so its index travels as FF FF (a completing box wrote
// "1200", index 0).
void TypedTextTests::typedDeviceBaudIsWrittenAsNoEntry()
{
    QFETCH(QString, leave);
    PtyPeer peer;
    FormUnderTest ui;
    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    auto settings = peer.Answer(8, {{0, Hex("01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52")}});
    Click(ui->BitBtn3);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    settings.get();

    TypeInto(ui->LabeledEdit4, Dec(QStringLiteral("0.5")));
    TypeInto(ui->LabeledEdit5, Dec(QStringLiteral("-1.0")));
    TypeIntoBox(ui->ComboBox1, QStringLiteral("1"));
    QVERIFY(LeaveBy(leave, ui->ComboBox1, ui->LabeledEdit3));
    QCOMPARE(ui->ComboBox1->currentText(), QStringLiteral("1"));
    QCOMPARE(ui->ComboBox1->ItemIndex(), -1);

    Click(ui->BitBtn4);
    QCOMPARE(HexText(peer.Read(19)),
             QStringLiteral("01 10 00 64 00 05 0A 00 01 FF FF 00 00 00 05 FF F6 F8 70"));
    Click(ui->BitBtn6);
    QVERIFY(ui.shown.isEmpty());
}

// "n 8 1" is not "N 8 1": no entry, so the connect keeps the parity it had.
void TypedTextTests::typedParityInAnotherCaseKeepsThePreviousOne()
{
    QFETCH(QString, leave);
    PtyPeer peer;
    FormUnderTest ui;
    ui->ComboBox4->setCurrentIndex(2);
    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    QCOMPARE(ui->Comm1.Parity(), movara::TParity::Even);
    Click(ui->BitBtn6);

    TypeIntoBox(ui->ComboBox4, QStringLiteral("n 8 1"));
    QVERIFY(LeaveBy(leave, ui->ComboBox4, ui->LabeledEdit6));
    QCOMPARE(ui->ComboBox4->currentText(), QStringLiteral("n 8 1"));
    QCOMPARE(ui->ComboBox4->ItemIndex(), -1);
    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    QCOMPARE(ui->Comm1.Parity(), movara::TParity::Even);
    Click(ui->BitBtn6);
}

QTEST_MAIN(TypedTextTests)
#include "TypedTextTests.moc"
