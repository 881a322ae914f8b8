// The four commands, the response timer and the receive handler on the real window, against a
// device the test plays on a pseudo-terminal.

#include "FormFixture.h"
#include "PtyPeer.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// The longest wait for a status, not a fixed delay: a wait ends as soon as the text is there. It
// has to exceed both the response timeout of about 1000 ms and the latest reply, sent after 1400
// ms.
constexpr int kReplyWaitMs = 3000;
const QString kTitle = QStringLiteral("window_command_tests");

// "01 03 04|+150|00 EB 02 30 8B 73": byte groups, and "+MS" pauses before the next group.
std::vector<PtyPeer::Chunk> Chunks(const QString& script)
{
    // The script above gives two chunks: three bytes with delay 0, then six bytes with delay 150.
    // An empty script gives none, which makes the device silent.
    std::vector<PtyPeer::Chunk> chunks;
    int delay = 0;
    for (const QString& part : script.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1Char('+'))) {
            // The pause is held for the next byte group. Of two pauses in a row the later one
            // counts, and one at the end of the script has no effect.
            delay = part.mid(1).toInt();
            continue;
        }
        chunks.push_back({delay, Hex(part.toLatin1().constData())});
        delay = 0;
    }
    return chunks;
}

// "LabeledEdit1=23.5;ComboBox1=19200" -> the texts those controls must show.
void CompareFields(TForm1& form, const QString& fields)
{
    for (const QString& pair : fields.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        // Everything after the first "=" is the value. "LabeledEdit1=" therefore demands an empty
        // field, which is how a test says that nothing was filled in.
        const QString expected = pair.section(QLatin1Char('='), 1);
        QString shown;
        if (auto* edit = form.findChild<QLineEdit*>(name))
            shown = edit->text();
        else if (auto* combo = form.findChild<TComboBox*>(name))
            shown = combo->currentText();
        else
            QFAIL(qPrintable(QStringLiteral("no control ") + name));
        // Only the edits' texts go through Dec(); combo texts such as "E 8 1" are compared as
        // written. A mismatch marks the test as failed but returns from this helper only, so the
        // caller runs on.
        QCOMPARE(shown, name.startsWith(QLatin1String("LabeledEdit")) ? Dec(expected) : expected);
    }
}

} // namespace

// A test connects the form to the peer's pseudo-terminal, calls Answer() with the length of the
// request and the reply to play, and only then clicks, so the device is ready when the bytes come.
// The QTRY waits let the form's timer and receive handler run; get() then yields the request as
// the device saw it. Panel 1 shows the port, panel 5 the exchange.
class CommandTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FormUnderTest> ui;
    std::unique_ptr<PtyPeer> peer;

    // The first star opens the pointer, the second is FormUnderTest's own and yields the form.
    TForm1& form() { return **ui; }
    void Connect()
    {
        QVERIFY(ConnectTo(form(), peer->SlavePath()));
        QCOMPARE(form().StatusPanel(1), QStringLiteral("打开"));
    }
    // "设置" is enabled by a read of the settings; answered, so no timer is left running. The
    // device has address 1, 9600 and N 8 1.
    void ReadSettings()
    {
        // 0C announces twelve data bytes, six registers. The first is the address, 1, and the
        // second the index 3 in the baud list, which stands for 9600.
        auto settings = peer->Answer(8, Chunks(QStringLiteral("01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52")));
        Click(form().BitBtn3);
        QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
        // The exchange is over on the device's side before a test sets up its next Answer().
        settings.get();
    }

private slots:
    void init()
    {
        // Qt Test calls init() and cleanup() around each test and each data row, so every row has
        // a fresh terminal and window.
        peer = std::make_unique<PtyPeer>();
        ui = std::make_unique<FormUnderTest>();
    }
    void cleanup()
    {
        // The form goes first and lets go of its port. With the peer gone first, it would see a
        // lost port, which only one test is about.
        ui.reset();
        peer.reset();
    }

    void replies_data();
    void replies();
    void writeAcknowledgementTakesOverAddressAndBaud();
    void conversionFailuresSendNothing_data();
    void conversionFailuresSendNothing();
    void writeSendsTheLimits();
    void laterCommandKeepsTheEarlierDeadline();
    void disconnectStopsPendingTimeout();
    void logLinesClipboardAndClear();
    void lostPortLetsTheOperatorReconnect();
};

void CommandTests::replies_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("address");     // LabeledEdit6 before the command
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("reply");       // as Chunks() reads it
    QTest::addColumn<QStringList>("timeline"); // panel 5 texts to reach, in order
    QTest::addColumn<QString>("rxLine");      // empty: no RX line
    QTest::addColumn<QString>("fields");

    const QStringList normal{QStringLiteral("正常")};
    const QStringList timeout{QStringLiteral("接收超时")};
    const QString readData = QStringLiteral("01 03 00 00 00 02 C4 0B");
    const QString readSettings = QStringLiteral("01 03 00 64 00 06 84 17");
    const QString findAddress = QStringLiteral("FF 03 00 64 00 01 D0 0B");
    const QString measured = QStringLiteral("LabeledEdit1=23.5;LabeledEdit2=56.0");
    const QString untouched = QStringLiteral("LabeledEdit1=;LabeledEdit2=");

    // The two registers hold tenths: 00 EB is 235, shown as 23.5, and 02 30 is 560, shown as 56.0.
    QTest::newRow("read data") << "BitBtn2" << "1" << readData << "01 03 04 00 EB 02 30 8B 73"
                               << normal << "RX: 01 03 04 00 EB 02 30 8B 73" << measured;
    // FF 9C is -100 in 16 signed bits, so -10.0. The CRC starts with 0A, a line feed, which the
    // port has to pass on as an ordinary byte.
    QTest::newRow("read data, negative, byte 0A") << "BitBtn2" << "1" << readData
        << "01 03 04 FF 9C 03 E8 0A B7" << normal << "RX: 01 03 04 FF 9C 03 E8 0A B7"
        << "LabeledEdit1=-10.0;LabeledEdit2=100.0";
    // The pause is longer than the port's read interval of 30 ms, so the first three bytes can
    // arrive alone. They must be kept until the rest completes the frame, and the log shows one
    // line for both parts.
    QTest::newRow("read data, split reply") << "BitBtn2" << "1" << readData
        << "01 03 04|+150|00 EB 02 30 8B 73" << normal << "RX: 01 03 04 00 EB 02 30 8B 73" << measured;
    // The reply comes some 400 ms after the deadline and is still taken: panel 5 goes to the
    // timeout first and then to normal, and the fields are filled.
    QTest::newRow("read data, reply after the timeout") << "BitBtn2" << "1" << readData
        << "+1400|01 03 04 00 EB 02 30 8B 73" << (timeout + normal)
        << "RX: 01 03 04 00 EB 02 30 8B 73" << measured;
    QTest::newRow("read data, no reply") << "BitBtn2" << "1" << readData << "" << timeout << ""
                                         << untouched;
    // The last byte is 74 where the good reply has 73. Such a frame is not logged and does not
    // stop the timer, so the command ends like an unanswered one.
    QTest::newRow("read data, bad CRC") << "BitBtn2" << "1" << readData
        << "01 03 04 00 EB 02 30 8B 74" << timeout << "" << untouched;
    // The count byte says 04 but three data bytes follow. The frame is logged and ends the wait
    // for a reply, yet the panel keeps the text of the running command and the fields stay empty.
    QTest::newRow("read data, reply too short") << "BitBtn2" << "1" << readData
        << "01 03 04 00 EB 02 8B CB" << QStringList{QStringLiteral("读取中...")}
        << "RX: 01 03 04 00 EB 02 8B CB" << untouched;
    // A Modbus device refuses a request by setting the top bit of the function code, so 03 comes
    // back as 83, followed by an exception code.
    QTest::newRow("read data, exception") << "BitBtn2" << "1" << readData << "01 83 02 C0 F1"
        << QStringList{QStringLiteral("错误")} << "RX: 01 83 02 C0 F1" << untouched;
    QTest::newRow("read data at address 255") << "BitBtn2" << "255" << "FF 03 00 00 00 02 D1 D5"
        << "FF 03 04 00 EB 02 30 94 BC" << normal << "RX: FF 03 04 00 EB 02 30 94 BC" << measured;
    // The request goes to FF whatever the address field holds. The register in the reply, 00 01,
    // then replaces the 5 in that field.
    QTest::newRow("find address, answered by FF") << "BitBtn7" << "5" << findAddress
        << "FF 03 02 00 01 50 50" << normal << "RX: FF 03 02 00 01 50 50" << "LabeledEdit6=1";
    // Nothing set ExpectedAddress to 5, so the device's own address is not accepted.
    QTest::newRow("find address, answered by 05") << "BitBtn7" << "5" << findAddress
        << "05 03 02 00 05 89 87" << timeout << "" << "LabeledEdit6=5";
    // By register: address 5, baud index 4 for 19200, format index 2 for "E 8 1", FF F1 is -15 for
    // -1.5, 00 14 is 20 for 2.0, and 00 69 is 105, shown with four digits as 0105.
    QTest::newRow("read settings") << "BitBtn3" << "1" << readSettings
        << "01 03 0C 00 05 00 04 00 02 FF F1 00 14 00 69 7A 4C" << normal
        << "RX: 01 03 0C 00 05 00 04 00 02 FF F1 00 14 00 69 7A 4C"
        << "LabeledEdit3=5;ComboBox1=19200;ComboBox2=E 8 1;LabeledEdit4=-1.5;LabeledEdit5=2.0;"
           "LabeledEdit7=0105";
    // Index 7 has no entry in the list. Only the baud box is left empty; the fields after it are
    // filled all the same.
    QTest::newRow("read settings, baud index beyond the list") << "BitBtn3" << "1" << readSettings
        << "01 03 0C 00 05 00 07 00 02 FF F1 00 14 00 69 6E BC" << normal
        << "RX: 01 03 0C 00 05 00 07 00 02 FF F1 00 14 00 69 6E BC"
        << "ComboBox1=;ComboBox2=E 8 1;LabeledEdit7=0105";
}

void CommandTests::replies()
{
    QFETCH(QString, button);
    QFETCH(QString, address);
    QFETCH(QString, request);
    QFETCH(QString, reply);
    QFETCH(QStringList, timeline);
    QFETCH(QString, rxLine);
    QFETCH(QString, fields);

    Connect();
    TypeInto(form().LabeledEdit6, address);
    auto answer = peer->Answer(8, Chunks(reply));
    Click(form().findChild<QPushButton*>(button));
    // The handler has returned: its TX line is in, whatever the device did meanwhile.
    QCOMPARE(LogLines(form()).value(0), QStringLiteral("TX: ") + request);

    for (const QString& status : timeline)
        QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), status, kReplyWaitMs);
    // get() may block this thread and with it the form's timer and receive handler, so it comes
    // after the waits for the panel.
    QCOMPARE(HexText(answer.get()), request);

    const QStringList expectedLog = rxLine.isEmpty()
        ? QStringList{QStringLiteral("TX: ") + request}
        : QStringList{QStringLiteral("TX: ") + request, rxLine};
    // This has to be a wait: in the row with the short reply, panel 5 shows its expected text from
    // the click on, so only the log tells when the reply has arrived.
    QTRY_COMPARE(LogLines(form()), expectedLog);
    // Every outcome but the timeout itself has stopped the response timer.
    QVERIFY(!form().Timer1.isActive());
    CompareFields(form(), fields);
    if (button == QLatin1String("BitBtn3")) {
        QVERIFY(form().BitBtn4->isEnabled());
        // An empty text alone could also be typed. The index shows that no entry is selected.
        if (fields.contains(QLatin1String("ComboBox1=;")))
            QCOMPARE(form().ComboBox1->ItemIndex(), -1);
    }
    QCOMPARE(form().StatusPanel(1), QStringLiteral("打开"));
    // The fixture collects the message boxes in shown; none of these outcomes may open one.
    QVERIFY(ui->shown.isEmpty());
}

// After the acknowledgement the tool speaks to the device at the address and rate just written;
// the receive timing chosen at connect stays.
void CommandTests::writeAcknowledgementTakesOverAddressAndBaud()
{
    Connect();
    QCOMPARE(peer->OutputBaud(), 9600);
    QCOMPARE(form().SpeedClass, 3);
    QVERIFY(!form().BitBtn4->isEnabled());

    auto settings = peer->Answer(8, Chunks(QStringLiteral("01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52")));
    Click(form().BitBtn3);
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    QCOMPARE(HexText(settings.get()), QStringLiteral("01 03 00 64 00 06 84 17"));
    QVERIFY(form().BitBtn4->isEnabled());

    form().ComboBox1->setCurrentIndex(4); // the operator picks "19200"
    TypeInto(form().LabeledEdit3, QStringLiteral("1"));
    TypeInto(form().LabeledEdit4, Dec(QStringLiteral("0.5")));
    TypeInto(form().LabeledEdit5, Dec(QStringLiteral("-1.0")));
    // A write request has 19 bytes: 7 up to the count byte, 10 for the five registers and 2 for
    // the CRC.
    auto write = peer->Answer(19, Chunks(QStringLiteral("01 10 00 64 00 05 41 D5")));
    Click(form().BitBtn4);
    // After the count 0A come address 1, baud index 4 and format index 0. Then 00 05 is 0.5 in
    // tenths and FF F6 is -10, or -1.0.
    QCOMPARE(LogLines(form()).last(),
             QStringLiteral("TX: 01 10 00 64 00 05 0A 00 01 00 04 00 00 00 05 FF F6 FD BB"));
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("操作成功"), kReplyWaitMs);
    QCOMPARE(HexText(write.get()),
             QStringLiteral("01 10 00 64 00 05 0A 00 01 00 04 00 00 00 05 FF F6 FD BB"));
    QCOMPARE(LogLines(form()).last(), QStringLiteral("RX: 01 10 00 64 00 05 41 D5"));
    QCOMPARE(form().ComboBox3->currentText(), QStringLiteral("19200"));
    QCOMPARE(form().LabeledEdit6->text(), QStringLiteral("1"));
    // The rate is read at the far end of the line, so it shows what the port was set to and not
    // just what the window says.
    QCOMPARE(peer->OutputBaud(), 19200);
    QCOMPARE(form().SpeedClass, 3);
    QCOMPARE(form().Comm1.ReadIntervalTimeout(), 30);
    QVERIFY(!form().Timer1.isActive());

    // A typed baud text that names no entry travels as FF FF, which leaves the device's rate
    // as it was: the port keeps 19200 whatever the text says (it once took "09600" as 9600,
    // "192" as 192, and lost the line).
    for (const char* text : {"09600", "192", " 19200"}) {
        TypeInto(form().ComboBox1->lineEdit(), QLatin1String(text));
        TypeInto(form().LabeledEdit3, QStringLiteral("1"));
        auto typed = peer->Answer(19, Chunks(QStringLiteral("01 10 00 64 00 05 41 D5")));
        Click(form().BitBtn4);
        // FF FF is the index -1 of "no entry" in 16 bits. The calibrations are still those typed
        // for the first write, since this loop does not touch them.
        QCOMPARE(HexText(typed.get()),
                 QStringLiteral("01 10 00 64 00 05 0A 00 01 FF FF 00 00 00 05 FF F6 F8 70"));
        // The click leaves a TX line at the end of the log, so the last line turns into the RX
        // line only when this round's reply is in. Then the panel can be compared without a
        // further wait.
        QTRY_COMPARE_WITH_TIMEOUT(LogLines(form()).last(), QStringLiteral("RX: 01 10 00 64 00 05 41 D5"),
                                  kReplyWaitMs);
        QCOMPARE(form().StatusPanel(5), QStringLiteral("操作成功"));
        QCOMPARE(form().ComboBox3->currentText(), QStringLiteral("19200"));
        QCOMPARE(form().Comm1.BaudRate(), 19200);
        QCOMPARE(peer->OutputBaud(), 19200);
    }
    QVERIFY(ui->shown.isEmpty());
}

void CommandTests::conversionFailuresSendNothing_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("typed"); // "LabeledEdit4=1e30;LabeledEdit5=abc"
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("panel5");

    // Panel 5 is set before the texts are converted and is not set back on a failure. The expected
    // text is therefore that of a command under way: "读取中..." for the reads and "设置中..." for the
    // write.
    QTest::newRow("read data, address") << "BitBtn2" << "LabeledEdit6=abc"
        << "'abc' is not a valid integer value." << "读取中...";
    QTest::newRow("read settings, address with a trailing blank") << "BitBtn3" << "LabeledEdit6=12 "
        << "'12 ' is not a valid integer value." << "读取中...";
    QTest::newRow("write, new address") << "BitBtn4" << "LabeledEdit3=abc"
        << "'abc' is not a valid integer value." << "设置中...";
    // The message quotes the text exactly as typed, so both columns build it with the same Dec()
    // call.
    QTest::newRow("write, temperature calibration") << "BitBtn4" << "LabeledEdit4=" + Dec("1.2.3")
        << QStringLiteral("'%1' is not a valid floating point value.").arg(Dec("1.2.3"))
        << "设置中...";
    QTest::newRow("write, humidity calibration empty") << "BitBtn4" << "LabeledEdit5="
        << "'' is not a valid floating point value." << "设置中...";
    // 1e30 is a valid number and fails only when it is turned into tenths for a 16-bit register,
    // hence another message than for "abc".
    QTest::newRow("write, temperature calibration too large") << "BitBtn4" << "LabeledEdit4=1e30"
        << "Invalid floating point operation." << "设置中...";
    // Both texts are converted before either is scaled.
    QTest::newRow("write, too large and not a number") << "BitBtn4"
        << "LabeledEdit4=1e30;LabeledEdit5=abc" << "'abc' is not a valid floating point value."
        << "设置中...";
    // The frame carries the address in one byte: 256 once went out as 00, the broadcast
    // address, and every device on the line took the new settings.
    QTest::newRow("read data, address 256") << "BitBtn2" << "LabeledEdit6=256"
        << "'256' is not an address from 0 to 255." << "读取中...";
    QTest::newRow("read settings, address -1") << "BitBtn3" << "LabeledEdit6=-1"
        << "'-1' is not an address from 0 to 255." << "读取中...";
    // LabeledEdit6 is the address the write is sent to and LabeledEdit3 the one it gives the
    // device. Both have to fit one byte.
    QTest::newRow("write, address 256") << "BitBtn4" << "LabeledEdit6=256"
        << "'256' is not an address from 0 to 255." << "设置中...";
    // The dollar sign marks a hexadecimal number: $100 is 256, which is an integer but one too
    // many for an address.
    QTest::newRow("write, new address $100") << "BitBtn4" << "LabeledEdit3=$100"
        << "'$100' is not an address from 0 to 255." << "设置中...";
    // The register holds tenths in 16 signed bits; 3276.8 once went out as -3276.8.
    QTest::newRow("write, temperature calibration 3276.8") << "BitBtn4"
        << "LabeledEdit4=" + Dec("3276.8")
        << QStringLiteral("'%1' is not a calibration from %2 to %3.")
               .arg(Dec("3276.8"), Dec("-3276.8"), Dec("3276.7"))
        << "设置中...";
    // -3276.9 is -32769 tenths, one below the lowest 16-bit value, as 32768 is one above the
    // highest.
    QTest::newRow("write, humidity calibration -3276.9") << "BitBtn4"
        << "LabeledEdit5=" + Dec("-3276.9")
        << QStringLiteral("'%1' is not a calibration from %2 to %3.")
               .arg(Dec("-3276.9"), Dec("-3276.8"), Dec("3276.7"))
        << "设置中...";
    // One box, for the first field that fails.
    QTest::newRow("write, bad address and calibration") << "BitBtn4"
        << "LabeledEdit3=300;LabeledEdit4=" + Dec("5000")
        << "'300' is not an address from 0 to 255." << "设置中...";
}

void CommandTests::conversionFailuresSendNothing()
{
    QFETCH(QString, button);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(QString, panel5);

    Connect();
    if (button == QLatin1String("BitBtn4")) {
        ReadSettings();
        // The read left address 1 behind. With 7 in the field, the check of ExpectedAddress below
        // can tell whether this write took the address over.
        TypeInto(form().LabeledEdit6, QStringLiteral("7"));
    }
    // For the write, the settings read has already logged lines, so the count is compared with
    // this one and not with 0.
    const int linesBefore = form().ListBox1->count();
    for (const QString& pair : typed.split(QLatin1Char(';')))
        TypeInto(form().findChild<QLineEdit*>(pair.section(QLatin1Char('='), 0, 0)),
                 pair.section(QLatin1Char('='), 1));
    Click(form().findChild<QPushButton*>(button));

    QCOMPARE(ui->shown.size(), 1);
    QCOMPARE(ui->shown[0].kind, QStringLiteral("error"));
    QCOMPARE(ui->shown[0].caption, kTitle);
    QCOMPARE(ui->shown[0].text, message);
    QCOMPARE(form().StatusPanel(5), panel5);
    QVERIFY(!form().Timer1.isActive());
    QCOMPARE(form().ListBox1->count(), linesBefore);
    // Taken before the failing field, unless it is the failing field.
    if (button == QLatin1String("BitBtn4") && !typed.contains(QLatin1String("LabeledEdit6")))
        QCOMPARE(form().ExpectedAddress, std::uint8_t{7});

    // Nothing went out: the next request is the first thing the device sees.
    TypeInto(form().LabeledEdit6, QStringLiteral("1"));
    auto next = peer->Answer(8, Chunks(QStringLiteral("01 03 04 00 EB 02 30 8B 73")));
    Click(form().BitBtn2);
    // The peer reads eight bytes. Had the failed command sent even one, it would stand at the
    // front here and the texts would differ.
    QCOMPARE(HexText(next.get()), QStringLiteral("01 03 00 00 00 02 C4 0B"));
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
}

// The last address and calibrations the frame can carry go out as typed.
void CommandTests::writeSendsTheLimits()
{
    Connect();
    ReadSettings();
    TypeInto(form().LabeledEdit3, QStringLiteral("255"));
    TypeInto(form().LabeledEdit4, Dec(QStringLiteral("3276.7")));
    TypeInto(form().LabeledEdit5, Dec(QStringLiteral("-3276.8")));
    // No reply is played, because the test is about the request alone.
    auto write = peer->Answer(19, {});
    Click(form().BitBtn4);
    // 00 FF is address 255, 00 03 the baud index from the settings read, 7F FF is 32767 for 3276.7
    // and 80 00 is -32768 for -3276.8.
    QCOMPARE(HexText(write.get()),
             QStringLiteral("01 10 00 64 00 05 0A 00 FF 00 03 00 00 7F FF 80 00 5A 8C"));
    QVERIFY(ui->shown.isEmpty());
}

// Enabling a running timer does not restart it: the deadline runs from the first command.
void CommandTests::laterCommandKeepsTheEarlierDeadline()
{
    Connect();
    // Started before the click, so the elapsed time is never shorter than the timer's own.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    Click(form().BitBtn2);
    QVERIFY(form().Timer1.isActive());
    QTest::qWait(300);
    Click(form().BitBtn3);
    QVERIFY(form().Timer1.isActive());
    // Restarted, the deadline would lie about 1000 ms after the second command.
    QVERIFY2(form().Timer1.remainingTime() + sinceFirst.elapsed() <= 1000 + 5,
             qPrintable(QString::number(form().Timer1.remainingTime())));
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("接收超时"), kReplyWaitMs);
    // Both requests are logged and no reply is, so the one timeout ends the wait for both.
    QCOMPARE(LogLines(form()).size(), 2);
}

void CommandTests::disconnectStopsPendingTimeout()
{
    Connect();
    Click(form().BitBtn2);
    QVERIFY(form().Timer1.isActive());
    Click(form().BitBtn6);
    QVERIFY(!form().Timer1.isActive());
    QCOMPARE(form().StatusPanel(1), QStringLiteral("关闭"));
    // The text of the running command stays, because the timer that would replace it with the
    // timeout has been stopped.
    QCOMPARE(form().StatusPanel(5), QStringLiteral("读取中..."));
}

void CommandTests::logLinesClipboardAndClear()
{
    Connect();
    auto answer = peer->Answer(8, Chunks(QStringLiteral("01 03 04 00 EB 02 30 8B 73")));
    Click(form().BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    answer.get();
    // Row 1 is the RX line: a data read moves the selection along with the log.
    QCOMPARE(form().ListBox1->currentRow(), 1);

    // Find address adds its TX line without moving the selection.
    Click(form().BitBtn7);
    QCOMPARE(form().ListBox1->count(), 3);
    QCOMPARE(form().ListBox1->currentRow(), 1);
    peer->Read(8);

    Click(form().Button1);
    // Every line ends in CR LF, the last one too.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("TX: 01 03 00 00 00 02 C4 0B\r\nRX: 01 03 04 00 EB 02 30 8B 73\r\n"
                            "TX: FF 03 00 64 00 01 D0 0B\r\n"));

    // The lines survive a disconnect; the buttons are back once connected again.
    Click(form().BitBtn6);
    QCOMPARE(form().ListBox1->count(), 3);
    QVERIFY(!form().BitBtn5->isEnabled());
    QVERIFY(ConnectTo(form(), peer->SlavePath()));
    Click(form().BitBtn5);
    QCOMPARE(form().ListBox1->count(), 0);
    Click(form().Button1);
    // Copying an empty log puts an empty text on the clipboard in place of the lines copied
    // before.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
}

// The far end going away must not leave the window showing "打开" while nothing passes. The
// request that was pending ends as any unanswered one does.
void CommandTests::lostPortLetsTheOperatorReconnect()
{
    Connect();
    QVERIFY(!form().Timer2.isActive());
    Click(form().BitBtn2);
    // The request is taken off the line before the far end closes, so the command is out and its
    // timer is running when the port is lost.
    peer->Read(8);
    peer->CloseMaster();
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(1), QStringLiteral("error"), kReplyWaitMs);
    // Losing the port does not end the command at once. The response timer runs on, and its
    // timeout sets the panel.
    QCOMPARE(form().StatusPanel(5), QStringLiteral("读取中..."));
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("接收超时"), kReplyWaitMs);
    QVERIFY(!form().Timer1.isActive());
    QVERIFY(form().Timer2.isActive());
    QVERIFY(form().BitBtn1->isEnabled());
    QVERIFY(!form().BitBtn6->isEnabled());
    QVERIFY(!form().BitBtn2->isEnabled());
    QVERIFY(form().ComboBox5->isEnabled());
    QVERIFY(!form().Comm1.IsOpen());
    QVERIFY(ui->shown.isEmpty());

    PtyPeer other;
    // A second terminal takes the place of the lost one, and the form connects to it without
    // having been disconnected by hand.
    QVERIFY(ConnectTo(form(), other.SlavePath()));
    QCOMPARE(form().StatusPanel(1), QStringLiteral("打开"));
    auto answer = other.Answer(8, Chunks(QStringLiteral("01 03 04 00 EB 02 30 8B 73")));
    Click(form().BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(form().StatusPanel(5), QStringLiteral("正常"), kReplyWaitMs);
    answer.get();
    // The second terminal is destroyed when this test returns, before cleanup() removes the form,
    // so the port is closed while its far end still exists.
    Click(form().BitBtn6);
}

QTEST_MAIN(CommandTests)
#include "CommandTests.moc"
