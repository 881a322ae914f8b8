// What a screen reader finds in the window, read through Qt's accessibility interfaces.

#include "FormFixture.h"

#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

namespace {

// One row serves two tests: controls() checks the role, name and label of the control, and the tab
// order test checks its place in the table. Rows are found by object name, because captions such
// as "读取" occur more than once.
struct NamedControl {
    const char* object;
    QAccessible::Role role;
    const char* name;
    const char* label; // the label whose buddy the control is; empty for a caption of its own
};

// In the tab order.
const NamedControl kNamed[] = {
    {"BitBtn1", QAccessible::Button, "连接", ""},
    {"LabeledEdit6", QAccessible::EditableText, "地址", "LabeledEdit6Label"},
    {"ComboBox3", QAccessible::ComboBox, "波特率", "Label2"},
    {"ComboBox4", QAccessible::ComboBox, "校验", "Label3"},
    {"ComboBox5", QAccessible::ComboBox, "串口号", "Label1"},
    {"BitBtn6", QAccessible::Button, "断开", ""},
    {"BitBtn7", QAccessible::Button, "查地址", ""},
    {"BitBtn2", QAccessible::Button, "读取", ""},
    {"LabeledEdit1", QAccessible::EditableText, "温度", "LabeledEdit1Label"},
    {"LabeledEdit2", QAccessible::EditableText, "湿度", "LabeledEdit2Label"},
    {"BitBtn3", QAccessible::Button, "读取", ""},
    {"BitBtn4", QAccessible::Button, "设置", ""},
    {"LabeledEdit3", QAccessible::EditableText, "地址", "LabeledEdit3Label"},
    {"LabeledEdit4", QAccessible::EditableText, "温度校准", "LabeledEdit4Label"},
    {"LabeledEdit5", QAccessible::EditableText, "湿度校准", "LabeledEdit5Label"},
    {"ComboBox1", QAccessible::ComboBox, "波特率", "StaticText1"},
    {"ComboBox2", QAccessible::ComboBox, "校验", "StaticText2"},
    {"LabeledEdit7", QAccessible::EditableText, "版本号", "LabeledEdit7Label"},
    {"ListBox1", QAccessible::List, "调试", ""},
    {"BitBtn5", QAccessible::Button, "清除", ""},
    {"Button1", QAccessible::Button, "复制", ""},
};

QAccessibleInterface* Accessible(QObject* object)
{
    // Qt caches the interface and owns it, so callers do not delete it. The result is null for a
    // null object or one without an interface.
    return QAccessible::queryAccessibleInterface(object);
}

} // namespace

// Each test, and each row of controls(), builds a window of its own, so texts written by one are
// not seen by another. Names and roles are asked of the live widgets and compared with kNamed or
// with what the test has just written.
class AccessibilityTests : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void everyControlInTheTabOrderIsNamed();
    void statusBarPanelsReadAsText();
    void logLinesReadAsListItems();
};

void AccessibilityTests::controls_data()
{
    // QFETCH finds a column by its name and type, so these four must match the ones fetched in
    // controls(). The role travels as int and is compared as int.
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    // The object name is the row's tag, so a failure tells which control it was. The captions hold
    // Chinese text in UTF-8 and would be garbled if read as Latin-1 like the object names.
    for (const NamedControl& c : kNamed)
        QTest::newRow(c.object) << QString::fromLatin1(c.object) << int(c.role)
                                << QString::fromUtf8(c.name) << QString::fromLatin1(c.label);
}

void AccessibilityTests::controls()
{
    QFETCH(QString, object);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, label);

    FormUnderTest ui;
    auto* widget = ui->findChild<QWidget*>(object);
    QVERIFY(widget);
    QAccessibleInterface* accessible = Accessible(widget);
    QVERIFY(accessible);
    QCOMPARE(int(accessible->role()), role);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    // Buttons and the log list have no label in the table, so for them the buddy and relation
    // checks are left out.
    if (!label.isEmpty()) {
        auto* buddyOf = ui->findChild<QLabel*>(label);
        QVERIFY(buddyOf);
        QCOMPARE(buddyOf->buddy(), widget);
        // The name is the label's text without the blanks that space it out.
        QCOMPARE(buddyOf->text().remove(QLatin1Char(' ')), name);
        // A reader learns which label names the control, wherever the label sits (Qt's Label
        // relation is AT-SPI's labelled-by).
        QList<QObject*> labelledBy;
        // Each relation pairs an interface with the kind of relation. Only the objects behind the
        // Label kind are gathered here.
        for (const auto& relation : accessible->relations(QAccessible::Label))
            labelledBy << relation.first->object();
        // Qt adds the group box of a control inside one as a second label.
        QVERIFY(labelledBy.contains(buddyOf));
    }
    // A drop-down's text is its value; its edit field, where the typing happens, has its name.
    if (auto* box = qobject_cast<QComboBox*>(widget)) {
        // Only an editable combo box has a line edit. If one of these were made a plain drop-down,
        // lineEdit() would be null and the next check would have no interface to ask.
        QCOMPARE(accessible->text(QAccessible::Value), box->currentText());
        QCOMPARE(Accessible(box->lineEdit())->text(QAccessible::Name), name);
    }
}

void AccessibilityTests::everyControlInTheTabOrderIsNamed()
{
    FormUnderTest ui;
    QStringList expected;
    // Both lists hold texts such as "BitBtn1=连接", so one comparison covers the names, the order,
    // and controls that are missing or extra. A control added to the tab order needs its row in
    // kNamed at the same place.
    for (const NamedControl& c : kNamed)
        expected << QString::fromLatin1(c.object) + QLatin1Char('=') + QString::fromUtf8(c.name);
    QStringList chain;
    for (QWidget* w : TabChain(*ui)) {
        const QString name = Accessible(w)->text(QAccessible::Name);
        // Checked before the lists are compared, so that a control without a name is reported by
        // its object name.
        QVERIFY2(!name.isEmpty(), qPrintable(w->objectName()));
        chain << w->objectName() + QLatin1Char('=') + name;
    }
    QCOMPARE(chain, expected);
}

// Panels read as static text, in order, and follow what the window writes.
void AccessibilityTests::statusBarPanelsReadAsText()
{
    FormUnderTest ui;
    QAccessibleInterface* bar = Accessible(ui->StatusBar1);
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    // The children are asked anew at each call, so the second comparison sees what
    // SetStatusPanel() wrote. Children with another role are passed over.
    auto panelTexts = [&] {
        QStringList texts;
        for (int i = 0; i < bar->childCount(); ++i)
            if (bar->child(i)->role() == QAccessible::StaticText)
                texts << bar->child(i)->text(QAccessible::Name);
        return texts;
    };
    // Captions and values take turns, and a panel without text still counts as an empty entry.
    // That keeps the positions equal to the panel numbers, which start at 0.
    QCOMPARE(panelTexts(), (QStringList{QStringLiteral("端口状态："), {}, QStringLiteral("模式："), {},
                                        QStringLiteral("通讯状态："), {}}));
    ui->SetStatusPanel(1, QStringLiteral("打开"));
    ui->SetStatusPanel(5, QStringLiteral("接收超时"));
    // Panels 1 and 5 have changed; panel 3, the value after "模式：", must still be empty.
    QCOMPARE(panelTexts(), (QStringList{QStringLiteral("端口状态："), QStringLiteral("打开"),
                                        QStringLiteral("模式："), {}, QStringLiteral("通讯状态："),
                                        QStringLiteral("接收超时")}));
}

void AccessibilityTests::logLinesReadAsListItems()
{
    FormUnderTest ui;
    const QStringList lines{QStringLiteral("TX: 01 03 00 64 00 06 84 17"),
                            QStringLiteral("RX: 01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52")};
    ui->ListBox1->addItems(lines);
    QAccessibleInterface* log = Accessible(ui->ListBox1);
    QCOMPARE(log->role(), QAccessible::List);
    // The count is checked first, so the loop asks only for children that exist.
    QCOMPARE(log->childCount(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(log->child(i)->role(), QAccessible::ListItem);
        QCOMPARE(log->child(i)->text(QAccessible::Name), lines[i]);
    }
}

QTEST_MAIN(AccessibilityTests)
#include "AccessibilityTests.moc"
