// The pictures: committed logs drawn offscreen at a fixed size and font and compared with
// their committed pictures; the SVG keeps a gap as a break; the window's scene and the one
// --plot streams from the file are the same picture; and movara-trend --plot as a program.
//
// MOVARA_UPDATE_PICTURES=1 writes the pictures anew into the source tree (look at them first).

#include "Plot.h"
#include "TrendWindow.h"
#include "UiLanguage.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <fstream>
#include <sstream>

using namespace movara::trend;

namespace {

// The committed pictures have this size, and the comparison demands equal sizes, so a change here
// means writing all of them anew.
const QSize kSize(800, 480);
const QString kGolden = QStringLiteral(MOVARA_TREND_GOLDEN_DIR);

QImage Render(const Scene& scene)
{
    // QImage leaves its pixels uninitialised, so Paint has to cover the whole area for two
    // renderings to agree. The format has no alpha channel; the committed picture is converted to
    // the same one before the comparison.
    QImage image(kSize, QImage::Format_RGB32);
    QPainter painter(&image);
    ChartRenderer(ChartFont()).Paint(painter, kSize, scene);
    return image;
}

FileScene FromFile(const QString& csv, std::optional<double> reference = {})
{
    SceneRequest request;
    // The column count comes from the same font and size that Render uses, so the readings are
    // reduced to just the columns that are painted.
    request.columns = ChartRenderer(ChartFont()).Columns(kSize);
    request.reference = reference;
    return SceneOfFile((kGolden + "/" + csv).toStdString(), request);
}

// Pixels whose colour differs by more than a little in any channel: font rendering and
// antialiasing may move an edge a shade, not a line or a label.
int Differing(const QImage& a, const QImage& b)
{
    // Both images must have the same size, as only the bounds of the first are used. A channel
    // that goes from 100 to 140 still passes; at 141 the pixel counts, and it counts once however
    // many channels differ.
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 40 || std::abs(qGreen(p) - qGreen(q)) > 40
                || std::abs(qBlue(p) - qBlue(q)) > 40)
                ++count;
        }
    }
    return count;
}

// The polylines an SVG draws in a colour: the stroke is set on the enclosing group.
int PolylinesIn(const QString& path, const QString& colour)
{
    QFile file(path);
    // -1 can never equal an expected count, so a missing SVG fails the comparison instead of
    // passing as a picture without lines.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QXmlStreamReader xml(&file);
    // A stack with the stroke in force for each open element. The entry put in first belongs to no
    // element and gives the root something to inherit.
    QStringList strokes{QString()};
    int count = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QString stroke = xml.attributes().value(QStringLiteral("stroke")).toString();
            // An element without a stroke of its own takes its parent's, so a polyline inside a
            // coloured group is counted under that group's colour.
            strokes.append(stroke.isEmpty() ? strokes.last() : stroke);
            if (xml.name() == QStringLiteral("polyline") && strokes.last().compare(colour, Qt::CaseInsensitive) == 0)
                ++count;
        } else if (xml.isEndElement()) {
            // Each start element pushed one entry, so one is dropped here, and the siblings that
            // follow see the parent's stroke again.
            strokes.removeLast();
        }
    }
    return count;
}

// The outcome of one run of the program; a status of -1 means that it crashed, did not start or
// did not end in time.
struct Run {
    int status;
    QString err;
};
Run RunTrend(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(MOVARA_TREND_PATH), args);
    if (!p.waitForFinished(30000))
        return {-1, QStringLiteral("did not finish")};
    // exitCode means something only after a normal exit, so a crash is turned into -1 and cannot
    // be taken for one of the program's own codes.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

// QtTest runs the private slots as tests, initTestCase before the others. A slot whose name ends
// in _data fills the table for the test of the same name, which then runs once for each row; the
// names and types in its QFETCH calls must match the columns.
class PictureTests : public QObject {
    Q_OBJECT
private slots:
    // The pictures and texts checked here are the English ones.
    void initTestCase()
    {
        QVERIFY(movara::InstallUiLanguage(*QCoreApplication::instance(), movara::TUiLanguage::English,
                                          QStringLiteral("movara-trend")));
    }
    void MatchesTheCommittedPicture_data()
    {
        QTest::addColumn<QString>("csv");
        // The column holds a plain double, so NaN stands for a chart without a reference line; the
        // test turns it into nullopt.
        QTest::addColumn<double>("reference");
        QTest::newRow("steady") << "steady.csv" << qQNaN();
        QTest::newRow("drifting") << "drifting.csv" << qQNaN();
        QTest::newRow("gap") << "gap.csv" << qQNaN();
        QTest::newRow("two-addresses") << "two-addresses.csv" << qQNaN();
        QTest::newRow("reference") << "reference.csv" << 22.8;
    }
    void MatchesTheCommittedPicture()
    {
        QFETCH(QString, csv);
        QFETCH(double, reference);
        const FileScene file = FromFile(csv, qIsNaN(reference) ? std::nullopt : std::optional<double>(reference));
        // A damaged log would still give a picture of its good rows, so this is checked before
        // anything is drawn or saved.
        QVERIFY(file.badLines.empty());
        const QImage got = Render(file.scene);
        const QString expected = kGolden + "/" + QString(csv).replace(QStringLiteral(".csv"), QStringLiteral(".png"));
        // In update mode the comparison below still runs, against the file just written, which
        // also shows that it can be read back.
        if (qEnvironmentVariableIsSet("MOVARA_UPDATE_PICTURES"))
            QVERIFY(got.save(expected));
        const QImage want(expected);
        // A missing or unreadable picture loads as a null image of size 0x0 and stops the test
        // here, before Differing reads pixels that do not exist.
        QCOMPARE(want.size(), got.size());
        const int differing = Differing(got, want.convertToFormat(QImage::Format_RGB32));
        // One pixel in 500 may differ: 800 * 480 / 500 = 768. A small shift in the text fits into
        // that.
        QVERIFY2(differing <= kSize.width() * kSize.height() / 500,
                 qPrintable(QStringLiteral("%1 pixels differ").arg(differing)));
    }

    // What the picture shows, checked on the scene: the band, the gap, the pieces.
    void ScenesSayWhatThePicturesShow()
    {
        // In band and quantity index 0 is temperature and 1 is humidity. A band is optional, and
        // the last check below relies on its absence.
        const FileScene steady = FromFile(QStringLiteral("steady.csv"));
        QCOMPARE(steady.scene.devices.size(), std::size_t(1));
        QVERIFY(steady.scene.devices[0].band[0]->steady);
        QVERIFY(steady.scene.devices[0].band[1]->steady);
        const FileScene drifting = FromFile(QStringLiteral("drifting.csv"));
        // It has settled by the end of the log, but the humidity falls for longer than the band.
        QVERIFY(drifting.scene.devices[0].band[0]->steady);
        const FileScene gap = FromFile(QStringLiteral("gap.csv"));
        // The timeouts and the exception: three pieces, and the spike of 25.0 is kept.
        QCOMPARE(gap.scene.devices[0].quantity[0].pieces.size(), std::size_t(3));
        // Values are in tenths, so the spike of 25.0 is 250. It has to come through the reduction
        // to columns as the highest value.
        QCOMPARE(*gap.scene.devices[0].quantity[0].high, 250);
        const FileScene two = FromFile(QStringLiteral("two-addresses.csv"));
        QCOMPARE(two.scene.devices.size(), std::size_t(2));
        QVERIFY(two.scene.namesAddresses);
        // The second device ends disconnected: its band holds nothing after that.
        QVERIFY(!two.scene.devices[1].band[0]);
    }

    void SvgDrawsASeriesWithOneGapInTwoPieces()
    {
        const QString csv = kGolden + QStringLiteral("/gap.csv");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The first 100 readings: the timeouts are the only gap in them.
        std::ifstream in(csv.toStdString());
        std::ofstream out(dir.filePath(QStringLiteral("one-gap.csv")).toStdString());
        std::string line;
        // 101 lines are the header and 100 rows.
        for (int i = 0; i < 101 && std::getline(in, line); ++i)
            out << line << "\n";
        // The program reads this file in another process, so buffered rows must reach the disk
        // before it starts.
        out.close();
        const QString svg = dir.filePath(QStringLiteral("one-gap.svg"));
        const Run run = RunTrend({QStringLiteral("--plot"), dir.filePath(QStringLiteral("one-gap.csv")),
                                  QStringLiteral("-o"), svg});
        QCOMPARE(run.status, 0);
        // Temperature and humidity, two pieces each.
        QCOMPARE(PolylinesIn(svg, ChartRenderer::Colour(0).name()), 4);
    }

    // The window reduces its stored series; --plot streams the file. Both must draw the same,
    // over the whole log and over a range that cuts it, with a pause in the log.
    void WindowAndPlotDrawTheSame_data()
    {
        // A full path here, or a mark that the test replaces with the path of a log it writes
        // itself.
        QTest::addColumn<QString>("csv");
        QTest::addColumn<bool>("cut");
        QTest::newRow("gap") << (kGolden + "/gap.csv") << false;
        QTest::newRow("two-addresses") << (kGolden + "/two-addresses.csv") << false;
        QTest::newRow("two-addresses, cut") << (kGolden + "/two-addresses.csv") << true;
        QTest::newRow("pause, cut") << QStringLiteral("@pause") << true;
    }
    void WindowAndPlotDrawTheSame()
    {
        QFETCH(QString, csv);
        QFETCH(bool, cut);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (csv == QStringLiteral("@pause")) {
            // A minute without rows (the monitor was stopped) between two runs of readings.
            csv = dir.filePath(QStringLiteral("pause.csv"));
            // The stream is closed at the end of this block, so the whole log is on disk before it
            // is read below.
            std::ofstream out(csv.toStdString());
            out << CsvHeader(false);
            const std::int64_t start = *ParseTime("2026-12-24T14:00:00.000+00:00", false);
            for (int i = 0; i < 150; ++i) {
                // Rows 0 to 79 stand at 0 to 79 s; from row 80 on a minute is added, so that row
                // stands at 140 s and the last one, 149, at 209 s. That leaves 61 s without a row
                // where one second is the usual step.
                const std::int64_t at = start + (i < 80 ? i : i + 60) * 1000LL;
                out << CsvRow(Reading{at, 0, Reading::Ok, 0, 230 + i % 3, 500 - i % 2}, false);
            }
        }
        std::ifstream in(csv.toStdString());
        std::stringstream text;
        text << in.rdbuf();
        MonitorCsvReader reader;
        // The window's side of the comparison: all readings go through a Store first, while
        // SceneOfFile below reads the same file by itself.
        Store store;
        for (const Reading& r : reader.Feed(text.str()))
            store.Add(r);
        SceneRequest request;
        request.columns = ChartRenderer(ChartFont()).Columns(kSize);
        request.reference = 22.8;
        if (cut) {
            // The cut drops the first quarter and the last fifth. For the pause log, 209 s long,
            // it leaves 52.25 s to 167.2 s, so the pause from 79 s to 140 s lies inside and both
            // edges fall between readings.
            const std::int64_t first = *store.FirstMs(), last = *store.LastMs();
            request.from = first + (last - first) / 4;
            request.to = last - (last - first) / 5;
        }
        const FileScene streamed = SceneOfFile(csv.toStdString(), request);
        // The range and the naming of addresses are taken from the streamed scene, so both scenes
        // share one time axis even when the request sets no range. The columns and the reference
        // of 22.8 must also be those of the request, or the pictures would differ for reasons that
        // have nothing to do with the readings.
        const Scene stored = SceneOf(store, streamed.scene.t0, streamed.scene.t1, request.columns, DefaultSteadyRule(),
                                     22.8, streamed.scene.namesAddresses);
        // Equal device counts are needed before the loop indexes both lists. The piece counts come
        // before the pixels because they tell more about a failure.
        QCOMPARE(stored.devices.size(), streamed.scene.devices.size());
        for (std::size_t d = 0; d < stored.devices.size(); ++d)
            QCOMPARE(stored.devices[d].quantity[0].pieces.size(), streamed.scene.devices[d].quantity[0].pieces.size());
        // No pixel may differ here, unlike with the committed pictures: both scenes are painted by
        // the same process with the same font.
        QCOMPARE(Differing(Render(stored), Render(streamed.scene)), 0);
        if (csv.endsWith(QStringLiteral("pause.csv")))
            QCOMPARE(stored.devices[0].quantity[0].pieces.size(), std::size_t(2));
    }

    void PlotAsAProgram_data()
    {
        // In the arguments "@" stands for the temporary folder, which is not known until the test
        // runs. The rows expect status 0 for a picture drawn, 1 for a log that cannot be read, 2
        // for wrong arguments and 3 when the file gives no reading to draw.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // a part of stderr
        const QString gap = kGolden + QStringLiteral("/gap.csv");
        QTest::newRow("png") << QStringList{"--plot", gap, "-o", "@/out.png", "--size", "640x400"} << 0 << "";
        QTest::newRow("range") << QStringList{"--plot", gap, "-o", "@/out.png", "--from", "2026-12-24T14:01:00+00:00",
                                               "--to", "2026-12-24T14:02:00Z"}
                               << 0 << "";
        QTest::newRow("nothing in range") << QStringList{"--plot", gap, "-o", "@/out.png", "--from", "2027-01-01T00:00:00"}
                                          << 3 << "no reading to draw";
        // The two good rows around the bad one are still drawn, so the status stays 0.
        QTest::newRow("bad lines named") << QStringList{"--plot", "@/bad.csv", "-o", "@/out.svg"} << 0
                                         << "bad.csv: line 3: not a time with its offset: 'noon'";
        // The log holds 30 bad rows; 20 are named one by one and the other 10 only counted.
        QTest::newRow("bad lines, the first 20 named") << QStringList{"--plot", "@/many.csv", "-o", "@/out.png"} << 0
                                                        << "many.csv: 10 more bad lines skipped";
        // Cutting off the four characters of ".csv" and adding ".png" names the committed picture,
        // a file that exists but is no log.
        QTest::newRow("not a log") << QStringList{"--plot", gap.chopped(4) + ".png", "-o", "@/out.png"} << 3
                                   << "line 1: not a log of movara-cli monitor --csv";
        QTest::newRow("missing log") << QStringList{"--plot", "@/none.csv", "-o", "@/out.png"} << 1 << "cannot read";
        QTest::newRow("jpeg") << QStringList{"--plot", gap, "-o", "@/out.jpg"} << 2 << "-o must name a .png or .svg";
        QTest::newRow("no output") << QStringList{"--plot", gap} << 2 << "--plot needs -o";
        QTest::newRow("bad size") << QStringList{"--plot", gap, "-o", "@/o.png", "--size", "90x9000"} << 2 << "--size must be WxH";
        QTest::newRow("backwards") << QStringList{"--plot", gap, "-o", "@/o.png", "--from", "2026-12-24T15:00:00",
                                                   "--to", "2026-12-24T14:00:00"}
                                   << 2 << "--to must come after --from";
        QTest::newRow("line option without port") << QStringList{gap, "--baud", "9600"} << 2 << "--baud is a line option";
        QTest::newRow("bad address") << QStringList{"--port", "/dev/null", "--address", "1,300"} << 2
                                     << "--address: '300' is not an address";
        QTest::newRow("bad interval") << QStringList{"--port", "/dev/null", "--interval", "0"} << 2
                                      << "--interval must be between";
        QTest::newRow("bad parity") << QStringList{"--port", "/dev/null", "--parity", "X"} << 2 << "--parity: 'X' is not one of N, O or E";
    }
    void PlotAsAProgram()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            // The inner block closes both files before the program is started on them.
            std::ofstream bad(dir.filePath(QStringLiteral("bad.csv")).toStdString());
            bad << "time,temperature,humidity,status\n2026-12-24T14:00:00.000+00:00,23.5,56.0,ok\nnoon,1,2,ok\n"
                   "2026-12-24T14:00:01.000+00:00,23.6,56.0,ok\n";
            std::ofstream many(dir.filePath(QStringLiteral("many.csv")).toStdString());
            many << "time,temperature,humidity,status\n2026-12-24T14:00:00.000+00:00,23.5,56.0,ok\n";
            // The status word is unknown, so each of these rows is bad; the good row above them
            // leaves something to draw.
            for (int i = 0; i < 30; ++i)
                many << "2026-12-24T14:00:01.000+00:00,23.5,56.0,unknown\n";
        }
        for (QString& a : args)
            a.replace(QStringLiteral("@"), dir.path());
        const Run run = RunTrend(args);
        // The message is checked before the status so that a failure prints what the program said.
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(run.status, status);
        // With nothing to draw the program still writes its output file, so status 3 is held to
        // the same checks as 0.
        if (status == 0 || status == 3) {
            // The file is the argument after -o, so each row with status 0 or 3 must pass -o:
            // without it indexOf gives -1, and the first argument would be taken for the file.
            const QString out = args.at(args.indexOf(QStringLiteral("-o")) + 1);
            QVERIFY(QFile::exists(out));
            if (out.endsWith(QStringLiteral(".png"))) {
                const QImage image(out);
                const int sizeAt = args.indexOf(QStringLiteral("--size"));
                // 1000x600 is what the program uses without --size. A row that gives a size and
                // gets this far has to ask for 640x400, the one size expected here.
                QCOMPARE(image.size(), sizeAt < 0 ? QSize(1000, 600) : QSize(640, 400));
            }
        }
    }
};

// Provides main with the Qt application object that initTestCase passes on and that drawing text
// needs.
QTEST_MAIN(PictureTests)
#include "PictureTests.moc"
