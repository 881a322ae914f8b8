// The movara-tool program's command line: help and version without a window, anything else
// that looks like an option refused.

#include <MovaraVersion.h>

#include <QProcess>
#include <QTest>

// Starts the built program as a child process for each table row and checks how it ended, its exit
// code and both output streams. Qt Test pairs commandLine with commandLine_data by name: the data
// function fills the table, then the test runs once per row and fetches the columns under the
// names given there. Successful rows expect exit code 0 and a silent stderr, refusals expect 2 and
// a silent stdout.
class EntryTests : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
};

void EntryTests::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a regular expression for the whole of stdout
    // Also a pattern for the whole stream; an empty one demands that nothing was printed.
    QTest::addColumn<QString>("err");

    // The brackets and the bar are escaped because this text is used as a pattern.
    const QString usage = QStringLiteral("Usage: movara-tool \\[--lang zh\\|en\\] \\[PORT\\]\n");
    // Any lines may stand between the usage and the options, but the three options must keep this
    // order and end the output.
    const QString help = usage
        + QStringLiteral("(.*\n)*Options:\n  --lang LANG .+\n  --help .+\n  --version .+\n");
    QTest::newRow("help") << QStringList{"--help"} << 0 << help << "";
    QTest::newRow("help after a port") << QStringList{"/dev/ttyUSB0", "--help"} << 0 << help << "";
    QTest::newRow("version") << QStringList{"--version"} << 0
                             << QStringLiteral("movara-tool " MOVARA_VERSION "\n") << "";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << 2 << ""
                                    << "movara-tool: unknown option '--verbose'\n" + usage;
    QTest::newRow("short option") << QStringList{"-h"} << 2 << ""
                                  << "movara-tool: unknown option '-h'\n" + usage;
    QTest::newRow("help after --lang") << QStringList{"--lang", "en", "--help"} << 0 << help << "";
    QTest::newRow("--lang of another language") << QStringList{"--lang", "fr"} << 2 << ""
        << "movara-tool: --lang takes zh or en, not 'fr'\n" + usage;
    QTest::newRow("--lang= with a locale name") << QStringList{"--lang=zh_CN"} << 2 << ""
        << "movara-tool: --lang takes zh or en, not 'zh_CN'\n" + usage;
    QTest::newRow("--lang without a value") << QStringList{"/dev/ttyUSB0", "--lang"} << 2 << ""
        << "movara-tool: --lang takes zh or en, not ''\n" + usage;
    QTest::newRow("option after a port") << QStringList{"/dev/ttyUSB0", "-x"} << 2 << ""
                                         << "movara-tool: unknown option '-x'\n" + usage;
}

void EntryTests::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // With no display at all, opening a window would abort the program.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, since a value such as "offscreen" would let a window open without
    // a display and hide the mistake.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(MOVARA_TOOL_PATH), arguments);
    QVERIFY(tool.waitForFinished(10000));
    // The exit code means something only after a normal exit, so this comes first.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), exitCode);
    const QString shownOut = QString::fromUtf8(tool.readAllStandardOutput());
    const QString shownErr = QString::fromUtf8(tool.readAllStandardError());
    // Without anchoring, an empty pattern would match any output.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out)).match(shownOut).hasMatch(),
             qPrintable(shownOut));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(shownErr).hasMatch(),
             qPrintable(shownErr));
}

QTEST_GUILESS_MAIN(EntryTests)
#include "EntryTests.moc"
