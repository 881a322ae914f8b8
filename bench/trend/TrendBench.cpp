// movara-trend's two speed and memory goals, each beside a peer measured in the same run:
//   - a redraw of the window (the scene reduced from the store, then painted) at 1000x600 with
//     a full day at 1 Hz, 86,400 readings a device; median over 100 redraws, for one device
//     (two series: temperature and humidity) and for two; beside it, the same picture drawn
//     from every reading without reduction;
//   - movara-trend --plot of a 1,000,000-row log to a PNG: wall time and peak RSS; beside it,
//     wc -l reading the same file (the floor any reader of it pays).
//
//   bench_trend [--redraws N]   (default 100)

#include "Chart.h"
#include "TrendWindow.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace movara::trend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kStart = 1'798'000'000'000;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A day of one reading a second: a slow walk with jitter, a spike now and then, and a few
// failed readings, as a long run shows.
Store Day(int devices)
{
    Store store;
    std::mt19937 random(7);
    for (int d = 1; d <= devices; ++d) {
        std::int32_t t = 220 + d * 10, h = 500;
        for (int i = 0; i < 86400; ++i) {
            Reading r{kStart + i * 1000LL + d * 100, d, Reading::Ok, 0, 0, 0};
            if (random() % 5000 == 0) {
                r.status = Reading::Timeout;
            } else {
                t += static_cast<std::int32_t>(random() % 3) - 1;
                h += static_cast<std::int32_t>(random() % 3) - 1;
                r.temperature = t + (random() % 20000 == 0 ? 40 : 0);
                r.humidity = h;
            }
            store.Add(r);
        }
    }
    return store;
}

// Every reading as one polyline a quantity, no reduction: what a chart without decimation draws.
void PaintUnreduced(QPainter& p, const Store& store, QSize size)
{
    p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double w = size.width(), h = size.height() / 2.0;
    for (const auto& [address, s] : store.Devices()) {
        for (int q = 0; q < 2; ++q) {
            QPolygonF line;
            line.reserve(static_cast<int>(s.Size()));
            for (std::size_t i = 0; i < s.Size(); ++i) {
                const Point& pt = s.At(i);
                if (pt.IsGap())
                    continue;
                line.append(QPointF((pt.ms - kStart) * w / 86400000.0, q * h + h - (pt.Value(static_cast<Quantity>(q)) % 200)));
            }
            QPen pen(ChartRenderer::Colour(address), 1); // the chart's own pen
            pen.setCosmetic(true);
            p.setPen(pen);
            p.drawPolyline(line);
        }
    }
}

struct RedrawFigures {
    double median, worst;
};

template <typename Draw>
RedrawFigures Redraws(int n, Draw draw)
{
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        draw();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return {Median(ms), *std::max_element(ms.begin(), ms.end())};
}

struct ProcessFigures {
    double ms = 0;
    long maxRssKiB = 0;
    int status = -1;
};

ProcessFigures RunProcess(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    ProcessFigures f;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        f.maxRssKiB = usage.ru_maxrss;
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    int redraws = 100;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--redraws")
            redraws = std::max(1, std::atoi(argv[i + 1]));
    }
    int failures = 0;
    // First, while this process is small: a child's peak RSS counts what it inherited.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const std::string log = dir.filePath(QStringLiteral("million.csv")).toStdString();
    {
        std::FILE* out = std::fopen(log.c_str(), "w");
        if (out == nullptr)
            return 1;
        std::fputs(CsvHeader(true).c_str(), out);
        std::mt19937 random(11);
        std::int32_t t[2] = {215, 240}, h[2] = {480, 550};
        for (int i = 0; i < 1000000; ++i) {
            const int d = i % 2;
            Reading r{kStart + (i / 2) * 1000LL + d * 400, d + 1, Reading::Ok, 0, 0, 0};
            if (random() % 3000 == 0) {
                r.status = Reading::Timeout;
            } else {
                t[d] += static_cast<std::int32_t>(random() % 3) - 1;
                h[d] += static_cast<std::int32_t>(random() % 3) - 1;
                r.temperature = t[d];
                r.humidity = h[d];
            }
            std::fputs(CsvRow(r, true).c_str(), out);
        }
        std::fclose(out);
    }
    const std::string png = dir.filePath(QStringLiteral("million.png")).toStdString();
    const ProcessFigures plot = RunProcess({MOVARA_TREND_PATH, "--plot", log, "-o", png});
    const ProcessFigures wc = RunProcess({"/usr/bin/wc", "-l", log});
    std::printf("--plot of 1,000,000 rows (2 devices) to PNG: %.0f ms (goal <= 2000 ms), peak RSS %.1f MiB "
                "(goal < 100 MiB), exit %d; wc -l of the same file: %.0f ms, %.1f MiB; ratio %.1fx\n",
                plot.ms, plot.maxRssKiB / 1024.0, plot.status, wc.ms, wc.maxRssKiB / 1024.0,
                plot.ms / std::max(wc.ms, 0.001));
    if (plot.status != 0 || plot.ms > 2000 || plot.maxRssKiB >= 100 * 1024)
        ++failures;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QSize size(1000, 600);
    const ChartRenderer renderer(ChartFont());
    QImage image(size, QImage::Format_RGB32);
    for (int devices : {1, 2}) {
        const Store store = Day(devices);
        const std::int64_t t0 = *store.FirstMs(), t1 = *store.LastMs();
        const RedrawFigures ours = Redraws(redraws, [&] {
            QPainter p(&image);
            renderer.Paint(p, size, SceneOf(store, t0, t1, renderer.Columns(size), DefaultSteadyRule(), 22.8, devices > 1));
        });
        const RedrawFigures peer = Redraws(std::min(redraws, 10), [&] {
            QPainter p(&image);
            PaintUnreduced(p, store, size);
        });
        const Scene fixed = SceneOf(store, t0, t1, renderer.Columns(size), DefaultSteadyRule(), 22.8, devices > 1);
        const RedrawFigures reduce = Redraws(redraws, [&] {
            (void)SceneOf(store, t0, t1, renderer.Columns(size), DefaultSteadyRule(), 22.8, devices > 1);
        });
        const RedrawFigures paint = Redraws(redraws, [&] {
            QPainter p(&image);
            renderer.Paint(p, size, fixed);
        });
        std::printf("  of which reducing %.2f ms, painting %.2f ms\n", reduce.median, paint.median);
        std::printf("redraw %dx%d, %d device(s) x 86400 readings (%d series): median %.2f ms, worst %.2f ms "
                    "(goal <= 5 ms); every reading drawn: median %.1f ms, %.0fx slower\n",
                    size.width(), size.height(), devices, 2 * devices, ours.median, ours.worst, peer.median,
                    peer.median / ours.median);
        if (ours.median > 5)
            ++failures;
    }

    return failures == 0 ? 0 : 1;
}
