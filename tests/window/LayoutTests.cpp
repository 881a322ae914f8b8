// The window as designed, and its start-up: controls, texts, fonts, status bar, tab order,
// the port list and its refresh.

#include "FormFixture.h"
#include "PtyPeer.h"

#include <PortList.h>

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <vector>

// Checks the main window against fixed expected values: a table of geometry and captions, design
// properties, then behaviour while ports come and go. Tests that need a window build a fresh
// FormUnderTest, so no window state carries over from one test or table row to the next. The
// fixture optionally takes a port lister and a list of directories to watch, and keeps the
// messages the window raised in shown, which lets a test feed in its own ports, make the listing
// throw or count the calls. PortDirectory supplies device links that can be added and removed for
// the refresh tests. The last two tests call plain text functions and build no window.
class LayoutTests : public QObject {
    Q_OBJECT

private slots:
    // Qt Test does not run a slot ending in _data as a test. It calls it to fill the table for the
    // slot of the same name, then runs that slot once per row.
    void controls_data();
    void controls();
    void labelsSitAboveTheirEdits();
    void designValues();
    void windowAndStatusBar();
    void tabOrder();
    void startUpWithTheSystemPortList();
    void portListFill_data();
    void portListFill();
    void portListFailureKeepsTheDesignStates();
    void portListRefreshWhileNoPortIsOpen();
    void portsAreListedOnlyAfterAChange();
    void typedTextSelectsNoEntry();
    void portBoxShowsTheEndOfTheName();
    void portDropDownIsAsWideAsTheLongestName();
    void logLinesAreNeverCut();
    void applicationTitle_data();
    void applicationTitle();
    void errorReportFullStop_data();
    void errorReportFullStop();
};

void LayoutTests::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption"); // button or label text; for edits their label's

    // The object name doubles as the row's tag, so a failure names the control and a single
    // control can be run from the command line.
    auto row = [](const char* name, const char* kind, const char* parent, QRect r, QString caption) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind)
                            << QString::fromLatin1(parent) << r << caption;
    };
    // Rectangles are relative to the parent in the third column, not to the window. Label1 at (16,
    // 149) inside GroupBox4 at (14, 48) is at (30, 197) in Panel1, just left of ComboBox5 at (75,
    // 193).
    row("Panel1", "QFrame", "Form1", {0, 0, 169, 501}, {});
    row("GroupBox4", "QGroupBox", "Panel1", {14, 48, 141, 441}, QStringLiteral("通讯设置"));
    row("Label1", "QLabel", "GroupBox4", {16, 149, 39, 13}, QStringLiteral("串口号 "));
    row("Label2", "QLabel", "GroupBox4", {16, 189, 39, 13}, QStringLiteral("波特率 "));
    row("Label3", "QLabel", "GroupBox4", {16, 230, 36, 13}, QStringLiteral(" 校  验 "));
    // The parent is Panel1 although the rectangle lies inside GroupBox4's: edits, boxes and
    // buttons here are siblings of the group box, while the three plain labels are its children.
    row("LabeledEdit6", "QLineEdit", "Panel1", {74, 84, 48, 21}, QStringLiteral("     地址  "));
    row("BitBtn7", "QPushButton", "Panel1", {47, 116, 75, 25}, QStringLiteral("查地址 "));
    // The caption stays empty for kinds whose text controls() does not compare: frames, combo
    // boxes, the list and the status bar.
    row("ComboBox5", "QComboBox", "Panel1", {75, 193, 60, 21}, {});
    row("ComboBox3", "QComboBox", "Panel1", {75, 233, 60, 21}, {});
    row("ComboBox4", "QComboBox", "Panel1", {75, 274, 60, 21}, {});
    row("BitBtn1", "QPushButton", "Panel1", {36, 342, 97, 33}, QStringLiteral("连接"));
    row("BitBtn6", "QPushButton", "Panel1", {36, 390, 97, 33}, QStringLiteral("断开"));
    row("Panel2", "QFrame", "Form1", {169, 0, 404, 501}, {});
    row("GroupBox1", "QGroupBox", "Panel2", {15, 16, 383, 89}, QStringLiteral("数据"));
    // The blanks around a caption are part of the expected text; the comparison is exact and trims
    // nothing.
    row("LabeledEdit1", "QLineEdit", "GroupBox1", {40, 35, 65, 37}, QStringLiteral("   温 度     "));
    row("LabeledEdit2", "QLineEdit", "GroupBox1", {144, 35, 65, 37}, QStringLiteral("   湿 度   "));
    row("BitBtn2", "QPushButton", "GroupBox1", {294, 32, 75, 25}, QStringLiteral("读取"));
    row("GroupBox2", "QGroupBox", "Panel2", {15, 121, 383, 145}, QStringLiteral("设置"));
    row("StaticText1", "QLabel", "GroupBox2", {120, 25, 43, 17}, QStringLiteral("波特率 "));
    row("StaticText2", "QLabel", "GroupBox2", {213, 25, 40, 17}, QStringLiteral(" 校  验 "));
    row("LabeledEdit3", "QLineEdit", "GroupBox2", {19, 42, 64, 21}, QStringLiteral("      地址 "));
    row("ComboBox1", "QComboBox", "GroupBox2", {111, 42, 64, 21}, {});
    row("ComboBox2", "QComboBox", "GroupBox2", {203, 42, 64, 21}, {});
    row("LabeledEdit4", "QLineEdit", "GroupBox2", {19, 102, 64, 21}, QStringLiteral("温度校准  "));
    row("LabeledEdit5", "QLineEdit", "GroupBox2", {111, 102, 64, 21}, QStringLiteral("湿度校准  "));
    row("LabeledEdit7", "QLineEdit", "GroupBox2", {203, 102, 64, 21}, QStringLiteral("  版本号  "));
    row("BitBtn3", "QPushButton", "GroupBox2", {294, 40, 75, 25}, QStringLiteral("读取"));
    row("BitBtn4", "QPushButton", "GroupBox2", {294, 89, 75, 25}, QStringLiteral("设置"));
    row("GroupBox3", "QGroupBox", "Panel2", {15, 280, 383, 210}, QStringLiteral("调试"));
    row("ListBox1", "QListWidget", "GroupBox3", {16, 24, 349, 137}, {});
    row("Button1", "QPushButton", "GroupBox3", {108, 171, 105, 25}, QStringLiteral("复制"));
    row("BitBtn5", "QPushButton", "GroupBox3", {253, 171, 105, 25}, QStringLiteral("清除"));
    row("StatusBar1", "QStatusBar", "Form1", {0, 501, 573, 21}, {});
}

void LayoutTests::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    FormUnderTest ui;
    auto* widget = ui->findChild<QWidget*>(name);
    QVERIFY(widget);
    // inherits() accepts subclasses, so a TLabeledEdit passes as QLineEdit. The class name given
    // as message shows what was found instead.
    QVERIFY2(widget->inherits(kind.toLatin1().constData()), widget->metaObject()->className());
    // Only the direct parent counts, so a container slipped in between a control and its panel
    // fails here even if the control looks the same on screen.
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), geometry);
    if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), caption);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        QCOMPARE(group->title(), caption);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), caption);
    else if (qobject_cast<QLineEdit*>(widget))
        QCOMPARE(ui->findChild<QLabel*>(name + QStringLiteral("Label"))->text(), caption);
}

void LayoutTests::labelsSitAboveTheirEdits()
{
    FormUnderTest ui;
    for (TLabeledEdit* edit : {ui->LabeledEdit1, ui->LabeledEdit2, ui->LabeledEdit3, ui->LabeledEdit4,
                               ui->LabeledEdit5, ui->LabeledEdit6, ui->LabeledEdit7}) {
        const QLabel* label = edit->EditLabel();
        // The positions below can be compared directly only because label and edit share a parent
        // and so a coordinate system.
        QCOMPARE(label->parentWidget(), edit->parentWidget());
        QCOMPARE(label->x(), edit->x());
        // QRect::bottom() is the last row inside the rectangle, so one is added to get the first
        // row below it. The gap is 3 px: for LabeledEdit6 at y = 84 the label's bottom() is 80,
        // and 80 + 1 = 84 - 3.
        QCOMPARE(label->geometry().bottom() + 1, edit->y() - 3);
        // isVisible() is true only when the ancestors are shown as well, so this relies on the
        // fixture having shown the window.
        QVERIFY(label->isVisible());
    }
}

void LayoutTests::designValues()
{
    FormUnderTest ui;
    QCOMPARE(ui->LabeledEdit6->text(), QStringLiteral("1"));
    const QStringList baud{"1200", "2400", "4800", "9600", "19200"};
    const QStringList parity{"N 8 1", "O 8 1", "E 8 1"};
    // The connection side (ComboBox3, ComboBox4) and the settings side (ComboBox1, ComboBox2) must
    // offer the same entries in the same order, because code and tests work with the index: 3 is
    // 9600 in both baud boxes.
    for (TComboBox* combo : {ui->ComboBox3, ui->ComboBox1}) {
        QVERIFY(combo->isEditable());
        QCOMPARE(combo->count(), 5);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(combo->itemText(i), baud[i]);
        QCOMPARE(combo->ItemIndex(), 3);
        QCOMPARE(combo->currentText(), QStringLiteral("9600"));
    }
    for (TComboBox* combo : {ui->ComboBox4, ui->ComboBox2}) {
        QCOMPARE(combo->count(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(combo->itemText(i), parity[i]);
        QCOMPARE(combo->ItemIndex(), 0);
    }
    for (TLabeledEdit* value : {ui->LabeledEdit1, ui->LabeledEdit2}) {
        QVERIFY(value->isReadOnly());
        // The size is checked in pixels, which does not change with the screen's resolution as a
        // point size would.
        QCOMPARE(value->font().pixelSize(), 24);
        QVERIFY(value->font().bold());
        QCOMPARE(value->palette().color(QPalette::Text), QColor(0, 128, 0));
        // The label keeps the 13 px font while its edit uses 24 px, so the large bold font must be
        // set on the edit alone.
        QCOMPARE(value->EditLabel()->font().pixelSize(), 13);
    }
    QVERIFY(ui->LabeledEdit7->isReadOnly());
    for (TLabeledEdit* edit : {ui->LabeledEdit3, ui->LabeledEdit4, ui->LabeledEdit5, ui->LabeledEdit6})
        QVERIFY(!edit->isReadOnly());
    QVERIFY(ui->ComboBox5->isEditable());
    QCOMPARE(ui->ListBox1->count(), 0);
    QCOMPARE(ui->ListBox1->sizeHintForRow(0), -1); // empty; the row height shows once filled
    ui->ListBox1->addItem(QStringLiteral("TX: 01"));
    QCOMPARE(ui->ListBox1->sizeHintForRow(0), 13);
    // Panel1's controls lie above the group box that frames them.
    const QObjectList& children = ui->Panel1->children();
    // Among siblings, children() order is stacking order: a later child is drawn over an earlier
    // one and gets the mouse first. If the group box came after the edits and buttons, it would
    // cover them and take their clicks.
    QVERIFY(children.indexOf(ui->GroupBox4) < children.indexOf(ui->LabeledEdit6));
    QVERIFY(children.indexOf(ui->GroupBox4) < children.indexOf(ui->BitBtn6));
}

void LayoutTests::windowAndStatusBar()
{
    FormUnderTest ui;
    QCOMPARE(ui->objectName(), QStringLiteral("Form1"));
    QCOMPARE(ui->windowTitle(), QStringLiteral("Movara Tool_V105"));
    // The parts fill the window exactly: 169 + 404 = 573 across for the two panels, and 501 + 21 =
    // 522 down for panels and status bar. Equal minimum and maximum sizes keep it from being
    // resized.
    QCOMPARE(ui->size(), QSize(573, 522));
    QCOMPARE(ui->minimumSize(), QSize(573, 522));
    QCOMPARE(ui->maximumSize(), QSize(573, 522));
    const Qt::WindowFlags flags = ui->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!ui->windowIcon().isNull());

    QVERIFY(!ui->StatusBar1->isSizeGripEnabled());
    QCOMPARE(ui->StatusBar1->palette().color(QPalette::Window), QColor(56, 89, 222));
    const int widths[] = {60, 60, 40, 60, 60, 140};
    // Even indexes hold the fixed captions, odd ones the values that follow them, still empty
    // here. StatusPanel(1) is therefore the port state that the connect and start-up tests read.
    const QString texts[] = {QStringLiteral("端口状态："), {}, QStringLiteral("模式："), {},
                             QStringLiteral("通讯状态："), {}};
    for (int i = 0; i < 6; ++i) {
        auto* panel = ui->StatusBar1->findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(i));
        QVERIFY(panel);
        QCOMPARE(panel->width(), widths[i]);
        QCOMPARE(ui->StatusPanel(i), texts[i]);
        // Widths alone would also match panels added in the wrong order, so each must start to the
        // right of the one before.
        if (i > 0)
            QVERIFY(panel->x() > ui->StatusPanels[i - 1]->x());
    }
}

void LayoutTests::tabOrder()
{
    FormUnderTest ui;
    // The order follows neither position nor number: BitBtn1 comes first, and BitBtn5 comes before
    // Button1 although it sits to its right.
    const QStringList expected{"BitBtn1", "LabeledEdit6", "ComboBox3", "ComboBox4", "ComboBox5",
                               "BitBtn6", "BitBtn7", "BitBtn2", "LabeledEdit1", "LabeledEdit2",
                               "BitBtn3", "BitBtn4", "LabeledEdit3", "LabeledEdit4", "LabeledEdit5",
                               "ComboBox1", "ComboBox2", "LabeledEdit7", "ListBox1", "BitBtn5",
                               "Button1"};
    QStringList chain;
    // Names are compared rather than pointers, so a failure prints which control is out of place.
    for (const QWidget* w : TabChain(*ui))
        chain << w->objectName();
    QCOMPARE(chain, expected);
}

void LayoutTests::startUpWithTheSystemPortList()
{
    // The expectation comes from the machine that runs the test, so the checks must hold with no
    // ports too: the box then has no entries and shows COM1.
    const QStringList system = movara::ListSerialPorts();
    FormUnderTest ui;
    QCOMPARE(ui->PortList, system);
    QCOMPARE(ui->ComboBox5->count(), system.size());
    QCOMPARE(ui->ComboBox5->currentText(), system.isEmpty() ? QStringLiteral("COM1") : system.last());

    // Start-up column.
    QVERIFY(ui->BitBtn1->isEnabled());
    // The list type is spelled out because the members are pointers to different widget classes,
    // from which the element type could not be deduced.
    for (QWidget* off : std::initializer_list<QWidget*>{ui->BitBtn6, ui->BitBtn7, ui->BitBtn2,
                                                        ui->BitBtn3, ui->BitBtn4, ui->BitBtn5, ui->Button1})
        QVERIFY2(!off->isEnabled(), qPrintable(off->objectName()));
    for (QWidget* on : std::initializer_list<QWidget*>{ui->ComboBox5, ui->ComboBox3, ui->ComboBox4,
                                                       ui->LabeledEdit7, ui->LabeledEdit6})
        QVERIFY2(on->isEnabled(), qPrintable(on->objectName()));
    // With no port open, Timer2 drives the refresh of the port list every 3 seconds. Timer1 has
    // its interval set but is not running yet.
    QVERIFY(ui->Timer2.isActive());
    QCOMPARE(ui->Timer2.interval(), 3000);
    QVERIFY(!ui->Timer1.isActive());
    QCOMPARE(ui->Timer1.interval(), 1000);
    QCOMPARE(ui->StatusPanel(1), QString());
    QCOMPARE(ui->SpeedClass, 0);
    QCOMPARE(ui->ExpectedAddress, std::uint8_t{0});
    QCOMPARE(ui->PendingCommand, movara::cmNone);
    QVERIFY(ui.shown.isEmpty());
}

void LayoutTests::portListFill_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("shown");
    QTest::newRow("COM1, COM3") << QStringList{"COM1", "COM3"} << "COM3";
    QTest::newRow("no ports") << QStringList{} << "COM1";
}

void LayoutTests::portListFill()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, shown);
    // The lister passed here takes the place of the system's list, so the result does not depend
    // on the machine.
    FormUnderTest ui([ports] { return ports; });
    QStringList items;
    for (int i = 0; i < ui->ComboBox5->count(); ++i)
        items << ui->ComboBox5->itemText(i);
    QCOMPARE(items, ports);
    QCOMPARE(ui->ComboBox5->currentText(), shown);
    // The last entry is selected. Two ports give index 1; none gives -1, which means no entry, and
    // the box then shows COM1 without having it in its list. The cast makes both sides int for
    // QCOMPARE.
    QCOMPARE(ui->ComboBox5->ItemIndex(), static_cast<int>(ports.size()) - 1);
}

void LayoutTests::portListFailureKeepsTheDesignStates()
{
    // The return type has to be written out: with only a throw in the body it would be deduced as
    // void, which does not fit a lister.
    FormUnderTest ui([]() -> QStringList { throw std::runtime_error("Invalid data type for 'COM9'"); });
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].kind, QStringLiteral("error"));
    // The caption is the program's title, here the test's own, and not the window title.
    QCOMPARE(ui.shown[0].caption, QStringLiteral("window_layout_tests"));
    // The text ends in a quote, so no full stop is added.
    QCOMPARE(ui.shown[0].text, QStringLiteral("Invalid data type for 'COM9'"));
    QCOMPARE(ui->ComboBox5->currentText(), QStringLiteral("COM1"));
    QCOMPARE(ui->ComboBox5->count(), 0);
    // BitBtn6 and the other buttons that a normal start-up disables are still enabled: the
    // exception ends start-up before the enabled states are set.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->BitBtn1, ui->BitBtn6, ui->BitBtn7, ui->BitBtn2,
                                                      ui->BitBtn3, ui->BitBtn4, ui->BitBtn5, ui->Button1,
                                                      ui->ComboBox5, ui->LabeledEdit7})
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    // Timer2 is not started either, so the failed listing is not repeated by the timer and the
    // error is reported once.
    QVERIFY(!ui->Timer2.isActive());
    QVERIFY(ui->isVisible());
}

namespace {

// A directory where ports come and go, as /dev holds the system's: each entry a link to a
// pseudo-terminal, and the window told to watch it and to list it.
class PortDirectory {
public:
    // QVERIFY returns from the function it stands in, which works only where nothing is returned,
    // as in a constructor or a void method. On failure it leaves just this function; the calling
    // test goes on with the failure recorded.
    PortDirectory() { QVERIFY(dir.isValid()); }
    QString Path(const QString& name) const { return dir.filePath(name); }
    void Plug(const QString& name)
    {
        // The peer comes first because its device path is the link's target. It is kept until the
        // directory object goes, so Unplug removes only the name while the pseudo-terminal stays
        // open.
        peers.push_back(std::make_unique<PtyPeer>());
        QVERIFY(QFile::link(peers.back()->SlavePath(), Path(name)));
    }
    void Unplug(const QString& name) { QVERIFY(QFile::remove(Path(name))); }
    std::function<QStringList()> Lister() const
    {
        // The path is copied into the lambda, so the lister holds no reference to this object. The
        // directory itself is still removed along with it.
        return [path = dir.path()] {
            QStringList ports;
            // QDir::System is needed because the links lead to character devices, which
            // QDir::Files alone leaves out. Sorting by name fixes which port is last and so which
            // one the window shows.
            for (const QString& name : QDir(path).entryList(QDir::System | QDir::Files, QDir::Name))
                ports << QDir(path).filePath(name);
            return ports;
        };
    }
    QString Directory() const { return dir.path(); }
    // The caller owns the returned window. It must be destroyed before this object, whose
    // directory it watches.
    FormUnderTest* Form() { return new FormUnderTest(Lister(), QStringList{Directory()}); }

private:
    QTemporaryDir dir;
    std::vector<std::unique_ptr<PtyPeer>> peers;
};

} // namespace

// Adapters plugged in after start-up show up without restarting the tool, by the next refresh.
void LayoutTests::portListRefreshWhileNoPortIsOpen()
{
    PortDirectory ports;
    ports.Plug(QStringLiteral("ttyS0"));
    // Declared after ports, so the window is destroyed first, while its directory still exists.
    std::unique_ptr<FormUnderTest> ui(ports.Form());
    // The first star reaches through the unique_ptr, the second through the fixture to the form.
    TForm1& form = **ui;
    QCOMPARE(form.ComboBox5->currentText(), ports.Path(QStringLiteral("ttyS0")));

    ports.Plug(QStringLiteral("ttyUSB0"));
    // The refresh is left to the real timer, so the wait covers one full interval plus a second:
    // 3000 + 1000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(form.ComboBox5->count(), 2, form.Timer2.interval() + 1000);
    // ttyUSB0 sorts after ttyS0, so it becomes the last entry and is shown.
    QCOMPARE(form.ComboBox5->currentText(), ports.Path(QStringLiteral("ttyUSB0")));
    QCOMPARE(form.PortList, ports.Lister()());
    // It is a port the connect opens.
    QVERIFY(ConnectTo(form, form.ComboBox5->currentText()));
    // Disconnecting starts Timer2 again; without it the list would not follow the changes below.
    Click(form.BitBtn6);

    // Same number of ports, another name: the list follows, the operator's text stays.
    TypeInto(form.ComboBox5->lineEdit(), QStringLiteral("/tmp/mine"));
    ports.Unplug(QStringLiteral("ttyUSB0"));
    ports.Plug(QStringLiteral("ttyACM0"));
    // The count stays 2, so the wait watches the first entry instead. It changes from ttyS0 to
    // ttyACM0, which sorts ahead of it.
    QTRY_COMPARE_WITH_TIMEOUT(form.ComboBox5->itemText(0), ports.Path(QStringLiteral("ttyACM0")),
                              form.Timer2.interval() + 1000);
    QCOMPARE(form.ComboBox5->currentText(), QStringLiteral("/tmp/mine"));
}

// Listing is what costs; while the port directories stay as they were, the refresh does not list.
void LayoutTests::portsAreListedOnlyAfterAChange()
{
    PortDirectory ports;
    ports.Plug(QStringLiteral("ttyS0"));
    // The counter is shared because the windows hold their own copies of the lambda, and all of
    // them must add to the number read here.
    auto listings = std::make_shared<int>(0);
    FormUnderTest ui([listings, list = ports.Lister()] { ++*listings; return list(); },
                     QStringList{ports.Directory()});
    QCOMPARE(*listings, 1); // at start-up
    // The slot is called directly, so the test needs neither the 3-second wait nor the event loop.
    ui->Timer2Timer(); // the look after the first
    QCOMPARE(*listings, 2);
    for (int i = 0; i < 3; ++i)
        ui->Timer2Timer();
    QCOMPARE(*listings, 2);

    ports.Plug(QStringLiteral("ttyUSB0"));
    ui->Timer2Timer();
    // The count so far: 1 at start-up, 2 after the first look, still 2 after three quiet looks, 3
    // now that a link was added.
    QCOMPARE(*listings, 3);
    QCOMPARE(ui->ComboBox5->count(), 2);
    // Once more on the look after a change, then quiet again.
    ui->Timer2Timer();
    ui->Timer2Timer();
    QCOMPARE(*listings, 4);

    // Without a directory to watch, every refresh lists.
    FormUnderTest unwatched([listings, list = ports.Lister()] { ++*listings; return list(); },
                            QStringList{});
    *listings = 0;
    // The counter was reset after the window was built, so its start-up listing is left out and
    // two refreshes must give exactly 2.
    unwatched->Timer2Timer();
    unwatched->Timer2Timer();
    QCOMPARE(*listings, 2);
}

// What travels to the device is an entry's index; a shown text that names no entry has none.
void LayoutTests::typedTextSelectsNoEntry()
{
    FormUnderTest ui;
    TComboBox* combo = ui->ComboBox1;
    QCOMPARE(combo->ItemIndex(), 3);
    TypeInto(combo->lineEdit(), QStringLiteral("5000"));
    // The index drops to -1 while typing, before Enter or a change of focus, so the earlier 9600
    // entry cannot be sent for a text that no longer shows it.
    QCOMPARE(combo->ItemIndex(), -1);
    // Leaving the box keeps a text that names no entry as typed.
    ui->LabeledEdit3->setFocus();
    QCOMPARE(combo->currentText(), QStringLiteral("5000"));
    QCOMPARE(combo->ItemIndex(), -1);
    // Enter on a text that names an entry selects it.
    TypeInto(combo->lineEdit(), QStringLiteral("19200"));
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    QCOMPARE(combo->ItemIndex(), 4);
    QCOMPARE(combo->count(), 5); // typing added nothing
    combo->setCurrentIndex(1); // picked from the list
    QCOMPARE(combo->ItemIndex(), 1);
    QCOMPARE(combo->currentText(), QStringLiteral("2400"));
    // 7 is past the last index, 4. Such an index clears both the selection and the text rather
    // than keeping the previous entry.
    combo->SetItemIndex(7);
    QCOMPARE(combo->ItemIndex(), -1);
    QCOMPARE(combo->currentText(), QString());
}

namespace {

// True when the last character of the box's text is in view (after a paint, which is when the
// edit scrolls its text to the cursor).
bool ShowsTheEnd(TComboBox* box)
{
    QLineEdit* edit = box->lineEdit();
    // Rendering into a pixmap forces the paint at once, without waiting for the event loop.
    box->grab();
    // The rectangle is a few pixels wider than the cursor line, centred on it.
    const int cursorX = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    // Both parts are needed: a cursor in view says nothing about the end of the text unless it
    // stands there.
    return edit->cursorPosition() == edit->text().size() && cursorX >= 0 && cursorX < edit->width();
}

} // namespace

// The box is 60 px wide; what tells one adapter from another is the end of its name.
void LayoutTests::portBoxShowsTheEndOfTheName()
{
    const QStringList ports{"/dev/ttyUSB0", "/dev/ttyUSB1"};
    FormUnderTest ui([ports] { return ports; });
    TComboBox* box = ui->ComboBox5;
    // Makes sure the name really is too wide for the edit; with a smaller font the checks below
    // would pass without any scrolling.
    QVERIFY(box->fontMetrics().horizontalAdvance(ports[1]) > box->lineEdit()->width());
    QCOMPARE(box->currentText(), ports[1]);
    QVERIFY(ShowsTheEnd(box));

    // The port given on the command line.
    box->SetText(QStringLiteral("/tmp/movara-sim-ports/ttyV17"));
    QVERIFY(ShowsTheEnd(box));

    // Typed, the cursor moved to the start, and the box left.
    TypeIntoBox(box, QStringLiteral("/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"));
    box->lineEdit()->home(false);
    // Confirms that the start of the text is showing now, so the check after leaving the box
    // proves that leaving moved it.
    QVERIFY(!ShowsTheEnd(box));
    QVERIFY(LeaveBy(QStringLiteral("mouse"), box, ui->LabeledEdit6));
    QVERIFY(ShowsTheEnd(box));
    QCOMPARE(box->currentText(), QStringLiteral("/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"));
}

void LayoutTests::portDropDownIsAsWideAsTheLongestName()
{
    const QStringList ports{"/dev/ttyS0", "/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0", "/dev/ttyUSB1"};
    FormUnderTest ui([ports] { return ports; });
    TComboBox* box = ui->ComboBox5;
    box->showPopup();
    QAbstractItemView* list = box->view();
    QTRY_VERIFY(list->isVisible());
    // Entry 1 is the longest name. The viewport is measured because it leaves out the frame and
    // scroll bar, which show no text.
    const int longest = box->fontMetrics().horizontalAdvance(ports[1]);
    QVERIFY2(list->viewport()->width() >= longest,
             qPrintable(QStringLiteral("%1 < %2").arg(list->viewport()->width()).arg(longest)));
    QCOMPARE(list->visualRect(list->model()->index(1, 0)).width() >= longest, true);
    box->hidePopup();
    // Only the drop-down widens; the box keeps its design rectangle.
    QCOMPARE(box->geometry(), QRect(75, 193, 60, 21));
}

// A settings reply is wider than the list. Every line is laid out whole, and the list scrolls
// sideways whenever any of its lines is wider than it, wherever that line is.
void LayoutTests::logLinesAreNeverCut()
{
    FormUnderTest ui;
    QListWidget* log = ui->ListBox1;
    QScrollBar* sideways = log->horizontalScrollBar();
    const QString wide = QStringLiteral("RX: 01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52");
    const QString narrow = QStringLiteral("TX: 01 03 00 64 00 06 84 17");
    // The padding on either side of an item's text: the style's focus margin plus one pixel. A
    // whole line therefore needs its text width plus 2 * margin.
    const int margin = log->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, log) + 1;
    // The test means something only if the wide line does not fit, so that is checked first.
    QVERIFY(log->fontMetrics().horizontalAdvance(wide) + 2 * margin > log->viewport()->width());

    log->addItem(narrow);
    QTRY_COMPARE(log->visualItemRect(log->item(0)).height(), 13);
    QVERIFY(!sideways->isVisible());
    // The rows end up narrow, wide, narrow. With the wide line in the middle, a list that measured
    // only its first or last row would show no scroll bar.
    for (const QString& line : {wide, narrow}) {
        log->addItem(line);
        QTest::qWait(1); // the list lays out new rows on its next turn of the event loop
    }
    for (int row = 0; row < log->count(); ++row) {
        const QRect rect = log->visualItemRect(log->item(row));
        QCOMPARE(rect.height(), 13);
        const int needed = log->fontMetrics().horizontalAdvance(log->item(row)->text()) + 2 * margin;
        QVERIFY2(rect.width() >= needed, qPrintable(QStringLiteral("row %1: %2 < %3").arg(row).arg(rect.width()).arg(needed)));
    }
    QTRY_VERIFY(sideways->isVisible());
    QCOMPARE(log->textElideMode(), Qt::ElideNone);
    // Scrolled to the right, the last byte of the wide line is in view.
    sideways->setValue(sideways->maximum());
    // After scrolling, left() is negative. The text starts at left() + margin, so taking margin
    // from both sides leaves the condition that its right end lies within the viewport.
    QVERIFY(log->visualItemRect(log->item(1)).left() + 2 * margin +
                log->fontMetrics().horizontalAdvance(wide) <= log->viewport()->width() + margin);

    // The width must shrink again: once the wide line is gone, a remembered maximum would keep the
    // scroll bar visible.
    log->clear();
    log->addItem(narrow);
    QTRY_VERIFY(!sideways->isVisible());
}

// The rows fix the rule: drop the directory, cut at the first full stop, keep the first letter as
// it is and put the rest in lower case. C:/Tools/MOVARA.EXE becomes MOVARA, then Movara.
void LayoutTests::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/movara-tool" << "movara-tool";
    QTest::newRow("upper case with extension") << "C:/Tools/MOVARA.EXE" << "Movara";
    QTest::newRow("cut at the first full stop") << "/opt/Movara.Tool.exe" << "Movara";
    // The first letter is not raised to a capital: a lower-case m stays as it is.
    QTest::newRow("mixed case") << "movARA-TOOL" << "movara-tool";
}

void LayoutTests::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleFrom(path), title);
}

// A full stop is added when the last character's code is greater than that of the full stop, 0x2E.
// Blank (0x20), quote (0x27), comma (0x2C) and the full stop itself leave the text alone; digits,
// letters and Chinese characters get one.
void LayoutTests::errorReportFullStop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "'abc' is not a valid integer value" << "'abc' is not a valid integer value.";
    QTest::newRow("quote") << "Failed to get data for 'COM3'" << "Failed to get data for 'COM3'";
    QTest::newRow("full stop") << "Done." << "Done.";
    QTest::newRow("blank") << "x " << "x ";
    QTest::newRow("comma") << "x," << "x,";
    QTest::newRow("digit") << "x 7" << "x 7.";
    // The closest case above the limit: a slash is 0x2F, one past the full stop.
    QTest::newRow("slash sorts after the full stop") << "a/" << "a/.";
    QTest::newRow("Chinese") << QStringLiteral("错误") << QStringLiteral("错误.");
    // With no last character to look at, the text stays empty and does not become a lone full
    // stop.
    QTest::newRow("empty") << "" << "";
}

void LayoutTests::errorReportFullStop()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReportText(text), shown);
}

// QTEST_MAIN supplies main() with the application object that widgets need. The moc output is
// included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(LayoutTests)
#include "LayoutTests.moc"
