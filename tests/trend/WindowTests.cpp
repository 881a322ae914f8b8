// The trend window under the offscreen platform: wheel, drag and double click, the reading
// under the mouse, the exports, and a log followed as it grows.

#include "MonitorCsv.h"
#include "Plot.h"
#include "Sources.h"
#include "TrendWindow.h"
#include "UiLanguage.h"

#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace movara::trend;

namespace {

// The macro has to expand to a quoted string literal, since QStringLiteral takes nothing else.
// Users append "/name.csv", so the directory is given without a closing slash.
const QString kGolden = QStringLiteral(MOVARA_TREND_GOLDEN_DIR);

std::vector<Reading> ReadingsOf(const QString& csv)
{
    // The whole file goes to the reader in one piece. A file that cannot be opened raises no error
    // here: the reader is then fed an empty text.
    std::ifstream in(csv.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    MonitorCsvReader reader;
    return reader.Feed(text.str());
}

// A move of the mouse with no button held, as the window system sends it.
void Hover(QWidget* w, QPoint at)
{
    // The first NoButton is the button that caused the event, the second the buttons held. With
    // the left button held the same move would be a drag, as the drag test sends it.
    QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
}

void Append(const QString& path, const std::string& text)
{
    // Binary mode keeps "\n" as one byte on every platform, and app creates the file when it is
    // not there yet. The stream closes on return, so the text is in the file before the caller
    // waits for a follower.
    std::ofstream out(path.toStdString(), std::ios::app | std::ios::binary);
    out << text;
}

} // namespace

// The window tests fill a TrendWindow first, show it, and then aim the mouse with the coordinates
// of LastFrame(). Exposure alone does not promise a usable frame, so they also wait until the
// upper pane is over 100 pixels wide.
class WindowTests : public QObject {
    Q_OBJECT
private slots:
    // The pictures and texts checked here are the English ones.
    void initTestCase()
    {
        // Qt Test runs this once before the other slots and skips them if it fails. Later tests
        // compare "address 2" and "Cannot write" literally, so the language is set before a window
        // is built.
        QVERIFY(movara::InstallUiLanguage(*QCoreApplication::instance(), movara::TUiLanguage::English,
                                          QStringLiteral("movara-trend")));
    }
    void WheelDragAndDoubleClick()
    {
        TrendWindow window(QStringLiteral("steady.csv"), DefaultSteadyRule(), std::nullopt, false);
        for (const Reading& r : ReadingsOf(kGolden + "/steady.csv"))
            window.Add(r);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ChartWidget* chart = window.Chart();
        QTRY_VERIFY(chart->LastFrame().pane[0].width() > 100);
        QVERIFY(chart->Following());
        // The range of the following chart is kept to the end of the test, where the double click
        // has to bring back exactly these two times.
        const auto [t0, t1] = chart->Range();
        QCOMPARE(t1, *window.Readings().LastMs());

        // One notch forward at the middle: a fifth less time, around the time under the mouse.
        const Frame& f = chart->LastFrame();
        const QPointF middle(f.pane[0].center().x(), f.pane[0].center().y());
        const std::int64_t atMiddle = f.TimeAt(middle.x());
        // Qt counts the wheel in eighths of a degree, so 120 is one notch of 15 degrees. The pixel
        // delta stays empty, as with a plain mouse wheel.
        QWheelEvent wheel(middle, chart->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(chart, &wheel);
        QVERIFY(!chart->Following());
        const auto [z0, z1] = chart->Range();
        // 60000 ms shown would become 60000 / 1.25 = 48000 ms. The 2 ms allow for the rounding of
        // the two ends.
        QVERIFY(std::abs((z1 - z0) - static_cast<std::int64_t>((t1 - t0) / 1.25)) <= 2);
        QVERIFY(z0 < atMiddle && atMiddle < z1);
        // Range() changes with the event, the frame only when the chart is drawn again. The drag
        // below is measured against a frame that already shows the zoomed range.
        QTRY_VERIFY(chart->LastFrame().t0 == z0);

        // A drag of 100 pixels to the right shows earlier readings by that many pixels of time.
        const QPoint from = middle.toPoint(), to = from + QPoint(100, 0);
        QTest::mousePress(chart, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, to, chart->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(chart, &move);
        QTest::mouseRelease(chart, Qt::LeftButton, {}, to);
        const auto [d0, d1] = chart->Range();
        // With 48000 ms shown on 800 pixels, 100 pixels are 100 * 48000 / 800 = 6000 ms.
        // Multiplying first keeps the integer division from losing more than a fraction of a
        // millisecond.
        const std::int64_t expected = 100 * (z1 - z0) / chart->LastFrame().pane[0].width();
        QVERIFY(std::abs((z0 - d0) - expected) <= 2);
        // A drag moves both ends by the same amount, so the zoom is kept to the millisecond.
        QCOMPARE(d1 - d0, z1 - z0);

        QTest::mouseDClick(chart, Qt::LeftButton, {}, from);
        QVERIFY(chart->Following());
        QCOMPARE(chart->Range(), std::make_pair(t0, t1));
    }

    void HoverNamesTheNearestReading()
    {
        TrendWindow window(QStringLiteral("two"), DefaultSteadyRule(), std::nullopt, true);
        for (const Reading& r : ReadingsOf(kGolden + "/two-addresses.csv"))
            window.Add(r);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ChartWidget* chart = window.Chart();
        QTRY_VERIFY(chart->LastFrame().pane[0].width() > 100);
        // Reading 30 of address 2: 2026-12-24T14:00:30.600, temperature as logged.
        const Series& second = window.Readings().Devices().at(2);
        const Point& p = second.At(30);
        const Frame& f = chart->LastFrame();
        // Temperatures are held in tenths, hence the division before Y(). The mouse is put two
        // pixels beside and two above the point, so the reading has to be found by nearness and
        // not by an exact hit.
        const QPoint near(static_cast<int>(f.X(p.ms)) + 2, static_cast<int>(f.Y(0, p.temperature / 10.0)) - 2);
        Hover(chart, near);
        QTRY_VERIFY(!chart->HoverText().isEmpty());
        // The time is cut to whole seconds, not rounded: 14:00:30.600 reads 14:00:30.
        QCOMPARE(chart->HoverText(), QStringLiteral("14:00:30  address 2  %1 °C").arg(p.temperature / 10.0, 0, 'f', 1));
        // Far from every line, nothing is named.
        Hover(chart, QPoint(f.pane[1].right() - 5, f.pane[1].top() + f.pane[1].height() / 3));
        // The text was filled by the hover before, so its being empty now shows that the second
        // move cleared it.
        QTRY_VERIFY(chart->HoverText().isEmpty());
    }

    // A day on 1000 pixels: some 90 readings a pixel, and the one spike among them is named.
    void HoverFindsASpikeAmongManyReadings()
    {
        TrendWindow window(QStringLiteral("day"), DefaultSteadyRule(), std::nullopt, false);
        const std::int64_t start = *ParseTime("2026-12-24T00:00:00Z", false);
        for (int i = 0; i < 86400; ++i)
            window.Add(Reading{start + i * 1000LL, 0, Reading::Ok, 0, i == 40000 ? 350 : 200 + i % 2, 500});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ChartWidget* chart = window.Chart();
        QTRY_VERIFY(chart->LastFrame().pane[0].width() > 100);
        const Frame& f = chart->LastFrame();
        const std::int64_t spike = start + 40000 * 1000LL;
        // Three pixels to the right are some 270 readings later, where the log holds about 20
        // degrees. A lookup by time alone would name one of those instead of the spike.
        Hover(chart, QPoint(static_cast<int>(f.X(spike)) + 3, static_cast<int>(f.Y(0, 35.0)) + 3));
        // 40000 seconds after midnight are 11 hours (39600 s), 6 minutes and 40 seconds.
        QTRY_COMPARE(chart->HoverText(), QStringLiteral("11:06:40  35.0 °C"));
    }

    void ExportsWhatIsShown()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TrendWindow window(QStringLiteral("gap"), DefaultSteadyRule(), std::nullopt, false);
        const std::vector<Reading> readings = ReadingsOf(kGolden + "/gap.csv");
        for (const Reading& r : readings)
            window.Add(r);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QString error;
        QVERIFY(window.ExportPicture(dir.filePath(QStringLiteral("shown.png")), &error));
        QCOMPARE(QImage(dir.filePath(QStringLiteral("shown.png"))).size(), window.Chart()->size());
        QVERIFY(window.ExportPicture(dir.filePath(QStringLiteral("shown.svg")), &error));
        // The size of a missing file is 0, so this also fails when nothing was written.
        QVERIFY(QFile(dir.filePath(QStringLiteral("shown.svg"))).size() > 1000);

        // The CSV is the monitor's: read back, it holds every reading and the first failure of
        // each run of them.
        QVERIFY(window.ExportCsv(dir.filePath(QStringLiteral("shown.csv")), &error));
        const std::vector<Reading> back = ReadingsOf(dir.filePath(QStringLiteral("shown.csv")));
        std::vector<Reading> expected;
        for (const Reading& r : readings) {
            // Readings ok, timeout, timeout, ok leave ok, timeout, ok. Failures in a row count as
            // one run even if their statuses differ. The test for empty comes before back(), which
            // needs an element, and keeps a failure that opens the log.
            if (r.status == Reading::Ok || expected.empty() || expected.back().status == Reading::Ok)
                expected.push_back(r);
        }
        QCOMPARE(back.size(), expected.size());
        QVERIFY(back == expected);

        // A failure is said in the window's language.
        QVERIFY(!window.ExportCsv(dir.filePath(QStringLiteral("no/such/folder.csv")), &error));
        QVERIFY2(error.startsWith(QStringLiteral("Cannot write ") + dir.filePath(QStringLiteral("no/such/folder.csv")) + ": "),
                 qPrintable(error));
        QVERIFY(!window.ExportPicture(dir.filePath(QStringLiteral("no/such/folder.png")), &error));
        QCOMPARE(error, QStringLiteral("Cannot write ") + dir.filePath(QStringLiteral("no/such/folder.png")));
    }

    void FollowsAGrowingLog()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("growing.csv"));
        // The second reading is cut inside its number: "23." here and "6" in the next append make
        // 23.6, held as 236.
        Append(log, "time,temperature,humidity,status\n2026-12-24T14:00:00.000+00:00,23.5,56.0,ok\n"
                    "2026-12-24T14:00:01.000+00:00,23.");
        Store store;
        int restarts = 0;
        std::vector<std::string> bad;
        // A restart empties the store, or the lines read again would be added to the old ones. The
        // callbacks refer to store, restarts and bad, so these are declared before the follower
        // and outlive it.
        FileFollower follower(log, [&store](const Reading& r) { store.Add(r); }, [&] { store = Store(); ++restarts; },
                              [&bad](const std::string& text) { bad.push_back(text); }, 20);
        QString reason;
        QVERIFY(follower.Start(&reason));
        QCOMPARE(store.Devices().at(0).Size(), std::size_t(1)); // the unfinished line waits
        Append(log, "6,56.0,ok\n2026-12-24T14:00:02.000+00:00,,,timeout\nbroken\n");
        QTRY_COMPARE(store.Devices().at(0).Size(), std::size_t(3));
        QVERIFY(store.Devices().at(0).At(2).IsGap());
        QCOMPARE(store.Devices().at(0).At(1).temperature, 236);
        QTRY_COMPARE(bad.size(), std::size_t(1));
        QVERIFY(bad[0].rfind("line 5: ", 0) == 0);

        // Written anew, shorter: read again from the start.
        {
            // The inner block closes the stream, which writes the text out before the waiting
            // starts.
            std::ofstream out(log.toStdString(), std::ios::trunc);
            out << "time,temperature,humidity,status\n2026-12-24T15:00:00.000+00:00,20.0,40.0,ok\n";
        }
        QTRY_COMPARE(restarts, 1);
        QTRY_COMPARE(store.Devices().at(0).Size(), std::size_t(1));
        QCOMPARE(store.Devices().at(0).At(0).temperature, 200);

        // Rotated: another file under the name, longer than what was read.
        const QString next = dir.filePath(QStringLiteral("next.csv"));
        Append(next, "time,temperature,humidity,status\n2026-12-24T16:00:00.000+00:00,21.0,40.0,ok\n"
                     "2026-12-24T16:00:01.000+00:00,21.1,40.0,ok\n2026-12-24T16:00:02.000+00:00,21.2,40.0,ok\n");
        // The new file is complete before it takes the name. On POSIX systems rename() replaces
        // the log in one step, so there is no moment with half a file under it.
        QVERIFY(std::rename(next.toStdString().c_str(), log.toStdString().c_str()) == 0);
        QTRY_COMPARE(restarts, 2);
        QTRY_COMPARE(store.Devices().at(0).Size(), std::size_t(3));
        QCOMPARE(store.Devices().at(0).At(0).temperature, 210);

        QFile::remove(log);
        // A follower of its own, as the question is what Start() says when no file has the name.
        FileFollower missing(log, [](const Reading&) {}, [] {}, [](const std::string&) {});
        QVERIFY(!missing.Start(&reason));
    }
};

QTEST_MAIN(WindowTests)
#include "WindowTests.moc"
