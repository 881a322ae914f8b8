// The window in the language chosen by the locale or by --lang: every text in that language,
// every text fitting its control at the designed sizes, the window's own messages translated.
// Run once per language and way of choosing it; MOVARA_EXPECT_LANG says which the run must get.

#include "FormFixture.h"
#include "PtyPeer.h"
#include "ToolCommandLine.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <grp.h>
#include <unistd.h>

namespace {

constexpr int kReplyWaitMs = 3000;

bool IsChinese(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF);
}

bool HasChinese(const QString& text)
{
    return std::any_of(text.begin(), text.end(), IsChinese);
}

QString Translated(const char* source, const char* comment = nullptr)
{
    return QCoreApplication::translate("TForm1", source, comment);
}

// Every text a control of the window shows or tells a screen reader, with where it is.
QStringList ShownTexts(TForm1& form)
{
    QStringList texts;
    auto add = [&texts](const QWidget* w, const QString& what, const QString& text) {
        if (!text.isEmpty())
            texts << w->objectName() + QLatin1Char('.') + what + QLatin1Char('=') + text;
    };
    add(&form, QStringLiteral("title"), form.windowTitle());
    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(w))
            add(w, QStringLiteral("text"), label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            add(w, QStringLiteral("text"), button->text());
        if (auto* group = qobject_cast<QGroupBox*>(w))
            add(w, QStringLiteral("title"), group->title());
        add(w, QStringLiteral("toolTip"), w->toolTip());
        add(w, QStringLiteral("accessibleName"), w->accessibleName());
        add(w, QStringLiteral("accessibleDescription"), w->accessibleDescription());
    }
    for (int i = 0; i < form.ListBox1->count(); ++i)
        add(form.ListBox1, QStringLiteral("line"), form.ListBox1->item(i)->text());
    return texts;
}

struct TsMessage {
    QString source;
    QString comment;
};

QList<TsMessage> TsMessages()
{
    QFile file(QStringLiteral(MOVARA_TOOL_TS));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", MOVARA_TOOL_TS);
    QList<TsMessage> messages;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("message"))
            messages.append(TsMessage{});
        else if (xml.name() == QLatin1String("source"))
            messages.last().source = xml.readElementText();
        else if (xml.name() == QLatin1String("comment"))
            messages.last().comment = xml.readElementText();
    }
    return messages;
}

// How much of a text the control has room for, and how wide the text is, in pixels.
struct Fit {
    QString where;
    QString text;
    int room;
    int width;
};

// A blank at the end draws nothing, so it may be cut ("串口号 " in its 39 pixels).
int TextWidth(const QWidget* w, QString text)
{
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return w->fontMetrics().horizontalAdvance(text);
}

Fit ButtonFit(QPushButton* button, const QString& text)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    // Qt draws the text within the contents less a frame margin on each side.
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
    return {button->objectName(), text, contents.width() - margin, TextWidth(button, text)};
}

Fit GroupFit(QGroupBox* group)
{
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    option.textAlignment = group->alignment();
    const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                       QStyle::SC_GroupBoxLabel, group);
    // The title starts inside the frame and may run up to the frame's far edge.
    return {group->objectName(), group->title(), group->width() - label.left(),
            TextWidth(group, group->title())};
}

Fit LabelFit(QLabel* label, const QString& text)
{
    return {label->objectName(), text, label->contentsRect().width(), TextWidth(label, text)};
}

const QString kExpected = qEnvironmentVariable("MOVARA_EXPECT_LANG");

} // namespace

class LanguageTests : public QObject {
    Q_OBJECT

public:
    explicit LanguageTests(QStringList chooser) : chooser(std::move(chooser)) {}

private:
    QStringList chooser; // the --lang arguments of this run
    bool English() const { return kExpected == QLatin1String("en"); }

private slots:
    void initTestCase();
    void theWindowSpeaksTheChosenLanguage();
    void everyTextOfTheWindowIsTranslated();
    void everyTextFits();
    void statusTextsThroughACommand();
    void openFailureIsExplainedInTheLog();
    void permissionRefusalNamesTheGroup();
};

void LanguageTests::initTestCase()
{
    QVERIFY2(kExpected == QLatin1String("zh") || kExpected == QLatin1String("en"),
             "MOVARA_EXPECT_LANG must be zh or en");
}

void LanguageTests::theWindowSpeaksTheChosenLanguage()
{
    FormUnderTest ui;
    QCOMPARE(ui->BitBtn1->text(), English() ? QStringLiteral("Connect") : QStringLiteral("连接"));
    QCOMPARE(ui->GroupBox2->title(), English() ? QStringLiteral("Settings") : QStringLiteral("设置"));
    QCOMPARE(ui->BitBtn4->text(), English() ? QStringLiteral("Write") : QStringLiteral("设置"));
    for (const QString& text : ShownTexts(*ui)) {
        const QString shown = text.section(QLatin1Char('='), 1);
        // Only the caption, the lists and the port names are ASCII in the Chinese window.
        const bool ascii = text.startsWith(QLatin1String("Form1.")) || text.startsWith(QLatin1String("ComboBox"));
        if (English())
            QVERIFY2(!HasChinese(shown), qPrintable(text));
        else if (!ascii)
            QVERIFY2(HasChinese(shown), qPrintable(text));
    }
}

// Every text of the translation file: English in the English window, as written in the other.
void LanguageTests::everyTextOfTheWindowIsTranslated()
{
    const QList<TsMessage> messages = TsMessages();
    QVERIFY(messages.size() >= 33);
    for (const TsMessage& m : messages) {
        const QByteArray source = m.source.toUtf8();
        const QByteArray comment = m.comment.toUtf8();
        const QString shown = Translated(source.constData(), m.comment.isEmpty() ? nullptr : comment.constData());
        if (English()) {
            QVERIFY2(!shown.isEmpty() && !HasChinese(shown), qPrintable(m.source + " -> " + shown));
            // The same places for the same arguments.
            for (const char* marker : {"%1", "%2"})
                QCOMPARE(shown.contains(QLatin1String(marker)), m.source.contains(QLatin1String(marker)));
        } else {
            QCOMPARE(shown, m.source);
        }
    }
}

void LanguageTests::everyTextFits()
{
    FormUnderTest ui;
    TForm1& form = *ui;
    QList<Fit> fits;
    for (QPushButton* button : form.findChildren<QPushButton*>())
        fits << ButtonFit(button, button->text());
    for (QGroupBox* group : form.findChildren<QGroupBox*>())
        fits << GroupFit(group);
    for (QLabel* label : {form.Label1, form.Label2, form.Label3, form.StaticText1, form.StaticText2})
        fits << LabelFit(label, label->text());
    // Every text each status panel can show.
    const QStringList panelTexts[] = {
        {form.StatusPanel(0)},
        {Translated("打开"), Translated("关闭"), QStringLiteral("error"), Translated("连接中...")},
        {form.StatusPanel(2)},
        {},
        {form.StatusPanel(4)},
        {Translated("读取中..."), Translated("设置中..."), Translated("正常"), Translated("操作成功"),
         Translated("错误"), Translated("接收超时")},
    };
    for (std::size_t i = 0; i < form.StatusPanels.size(); ++i)
        for (const QString& text : panelTexts[i])
            fits << LabelFit(form.StatusPanels[i], text);
    for (const Fit& fit : fits)
        QVERIFY2(fit.width <= fit.room, qPrintable(QStringLiteral("%1 '%2' is %3 px wide, room for %4")
                                                       .arg(fit.where, fit.text).arg(fit.width).arg(fit.room)));

    // Upright too: the glyphs' ink within the label's height. The designed 13-pixel labels are
    // one pixel short of the Chinese glyphs (14 px of ink at 12 px); the English may not be.
    const int allowance = English() ? 0 : 1;
    for (QLabel* label : form.findChildren<QLabel*>()) {
        const int ink = label->fontMetrics().tightBoundingRect(label->text()).height();
        QVERIFY2(ink <= label->height() + allowance,
                 qPrintable(QStringLiteral("%1 '%2' is %3 px high, room for %4")
                                .arg(label->objectName(), label->text()).arg(ink).arg(label->height())));
    }

    // Each label above an edit, placed by its own size, stays inside its parent and clear of
    // every other control there (the group frame it lies on aside).
    for (TLabeledEdit* edit : form.findChildren<TLabeledEdit*>()) {
        const QLabel* label = edit->EditLabel();
        const QString name = label->objectName() + QLatin1String(" '") + label->text() + QLatin1Char('\'');
        QVERIFY2(label->width() >= TextWidth(label, label->text()), qPrintable(name));
        QVERIFY2(label->parentWidget()->rect().contains(label->geometry()), qPrintable(name));
        for (QWidget* other : label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (other != label && other != form.GroupBox4 && other->isVisible())
                QVERIFY2(!other->geometry().intersects(label->geometry()),
                         qPrintable(name + QLatin1String(" covers ") + other->objectName()));
    }
}

// The status texts a command goes through, as the window shows them.
void LanguageTests::statusTextsThroughACommand()
{
    PtyPeer peer;
    FormUnderTest ui;
    QVERIFY(ConnectTo(*ui, peer.SlavePath()));
    QCOMPARE(ui->StatusPanel(1), English() ? QStringLiteral("Open") : QStringLiteral("打开"));
    auto answer = peer.Answer(8, {{0, Hex("01 03 04 00 EB 02 30 8B 73")}});
    Click(ui->BitBtn2);
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5), English() ? QStringLiteral("OK") : QStringLiteral("正常"),
                              kReplyWaitMs);
    answer.get();
    Click(ui->BitBtn3); // unanswered
    QTRY_COMPARE_WITH_TIMEOUT(ui->StatusPanel(5),
                              English() ? QStringLiteral("Reply timeout") : QStringLiteral("接收超时"),
                              kReplyWaitMs);
    Click(ui->BitBtn6);
    QCOMPARE(ui->StatusPanel(1), English() ? QStringLiteral("Closed") : QStringLiteral("关闭"));
    if (English())
        for (const QString& text : ShownTexts(*ui))
            QVERIFY2(!HasChinese(text), qPrintable(text));
    QVERIFY(ui.shown.isEmpty());
}

// The box keeps its one guess; the log says what the system said.
void LanguageTests::openFailureIsExplainedInTheLog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FormUnderTest ui;
    QVERIFY(!ConnectTo(*ui, dir.filePath(QStringLiteral("ttyUSB9"))));
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].kind, QStringLiteral("plain"));
    QCOMPARE(ui.shown[0].text, English() ? QStringLiteral("Cannot open the port. It may be in use already.")
                                         : QStringLiteral("打开端口错误,可能已被打开"));
    // The system's reason, in the window's language as Qt's own translation has it.
    QCOMPARE(LogLines(*ui), QStringList{QCoreApplication::translate("QIODevice", "No such file or directory")});
}

// A port the user may not open: the log names the group that owns it. Root may open anything,
// so as root the test runs again as nobody.
void LanguageTests::permissionRefusalNamesTheGroup()
{
    if (::geteuid() == 0) {
        // Qt and fontconfig want a home and a runtime folder of the user's own.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(::chown(QFile::encodeName(home.path()).constData(), 65534, 65534) == 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("setpriv"),
                    QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()}
                        + chooser + QStringList{QStringLiteral("permissionRefusalNamesTheGroup")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : LanguageTests::permissionRefusalNamesTheGroup()"), output.constData());
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString port = dir.filePath(QStringLiteral("ttyUSB9"));
    QFile node(port);
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QVERIFY(node.setPermissions({}));
    const QString group = QString::fromLocal8Bit(::getgrgid(::getegid())->gr_name);

    FormUnderTest ui;
    QVERIFY(!ConnectTo(*ui, port));
    QCOMPARE(ui.shown.size(), 1);
    QCOMPARE(ui.shown[0].text, English() ? QStringLiteral("Cannot open the port. It may be in use already.")
                                         : QStringLiteral("打开端口错误,可能已被打开"));
    const QString reason = QCoreApplication::translate("QIODevice", "Permission denied");
    QCOMPARE(LogLines(*ui),
             QStringList{English() ? QStringLiteral("Permission denied: add the user to the %1 group").arg(group)
                                   : QStringLiteral("%1：请将用户加入 %2 组").arg(reason, group)});
}

// --lang LANG, as movara-tool takes it, chooses the language; every other argument is QTest's.
int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QStringList testArguments{QApplication::arguments().first()};
    QStringList chooser;
    const QStringList given = QApplication::arguments().mid(1);
    for (qsizetype i = 0; i < given.size(); ++i) {
        if (given[i] == QLatin1String("--lang"))
            chooser << given[i] << given.value(++i);
        else
            testArguments << given[i];
    }
    const TToolCommandLine line = ParseToolCommandLine(chooser);
    if (line.Action != TToolCommandLine::taRun)
        qFatal("bad --lang: %s", qPrintable(line.Refusal));
    if (!movara::InstallUiLanguage(application, movara::ChooseUiLanguage(line.Language),
                                   QStringLiteral("movara-tool")))
        qFatal("the English texts are missing");
    LanguageTests tests(chooser);
    return QTest::qExec(&tests, testArguments);
}

#include "LanguageTests.moc"
