/*
 * Reduces a log to a scene and paints a scene to a PNG or SVG file. SceneOfFile() fixes the time
 * range, then streams the readings through one Streamed per address, which feeds two decimators
 * and two steady tails, temperature at index 0 and humidity at 1. Once the file is read, their
 * results are moved into one view per device. WritePicture() is a separate step that takes a
 * finished scene.
 */
#include "Plot.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace movara::trend {
namespace {

// Every reading of the file in order, read in pieces of a megabyte.
void EachReading(const std::string& path, std::vector<BadLine>* badLines, const std::function<void(const Reading&)>& take)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    MonitorCsvReader reader;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        for (const Reading& r : reader.Feed(std::string_view(buffer.data(), got)))
            take(r);
        // A short read means the end of the file or a failure, and ferror() tells which. Readings
        // already passed to take() are not withdrawn when this throws.
        if (got < buffer.size()) {
            if (std::ferror(file.get()))
                throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    for (const Reading& r : reader.Finish())
        take(r);
    if (badLines != nullptr)
        *badLines = reader.TakeErrors();
}

// One device reduced as Decimate() and BandOf() reduce a stored series: the reading before the
// range and the first after it are drawn too, so the line runs to the edges.
struct Streamed {
    Streamed(std::int64_t t0, std::int64_t t1, int columns, const SteadyRule& rule)
        : t0(t0), t1(t1), decimator{{t0, t1, columns}, {t0, t1, columns}}, tail{SteadyTail(rule), SteadyTail(rule)}
    {
    }
    void Gap(std::int64_t ms)
    {
        if (done)
            return;
        // A reading from before the range must not be joined by a line across the gap.
        held.reset();
        for (int q = 0; q < 2; ++q) {
            decimator[q].Gap(ms);
            tail[q].Gap();
        }
    }
    void Add(const Reading& r)
    {
        // Breaks measures from the reading before, so it has to see every one, including failed
        // ones and those outside the range.
        if (const std::optional<std::int64_t> pause = breaks.PauseBefore(r); pause && *pause <= t1)
            Gap(*pause);
        if (done)
            return;
        if (r.status != Reading::Ok) {
            if (r.ms <= t1)
                Gap(r.ms);
            return;
        }
        // Only the latest reading before the range is kept. With t0 at 10 and readings at 8, 9 and
        // 11, the 9 is fed just before the 11.
        if (r.ms < t0) {
            held = r;
        } else {
            if (held) {
                Feed(*held);
                held.reset();
            }
            Feed(r);
            done = r.ms > t1;
        }
        // The tails also take readings from before t0, so a steady stretch may begin outside the
        // range, but none from after t1.
        if (r.ms <= t1) {
            tail[0].Add(r.ms, r.temperature);
            tail[1].Add(r.ms, r.humidity);
        }
    }
    void Feed(const Reading& r)
    {
        decimator[0].Add(r.ms, r.temperature);
        decimator[1].Add(r.ms, r.humidity);
    }

    std::int64_t t0, t1;
    Breaks breaks;
    ColumnDecimator decimator[2];
    SteadyTail tail[2];
    std::optional<Reading> held;
    bool done = false;
};

} // namespace

FileScene SceneOfFile(const std::string& path, const SceneRequest& request)
{
    FileScene result;
    std::optional<std::int64_t> t0 = request.from, t1 = request.to;
    if (!t0 || !t1) {
        std::optional<std::int64_t> first, last;
        EachReading(path, nullptr, [&](const Reading& r) {
            first = first ? std::min(*first, r.ms) : r.ms;
            last = last ? std::max(*last, r.ms) : r.ms;
        });
        if (!t0)
            t0 = first.value_or(0);
        if (!t1)
            t1 = last.value_or(*t0 + 60000);
    }
    // A log with a single reading gives equal ends; widening to one second keeps the range from
    // having zero or negative width.
    if (*t1 <= *t0)
        t1 = *t0 + 1000;
    // Ordered by address, so colour indexes follow the addresses whatever order the devices appear
    // in.
    std::map<int, Streamed> devices;
    bool anyAddress = false;
    EachReading(path, &result.badLines, [&](const Reading& r) {
        anyAddress = anyAddress || r.address != 0;
        devices.try_emplace(r.address, *t0, *t1, request.columns, request.rule).first->second.Add(r);
    });
    Scene& scene = result.scene;
    scene.t0 = *t0;
    scene.t1 = *t1;
    scene.reference = request.reference;
    scene.namesAddresses = devices.size() > 1 || anyAddress;
    int index = 0;
    for (auto& [address, s] : devices) {
        DeviceView d;
        d.address = address;
        d.colourIndex = index++;
        for (int q = 0; q < 2; ++q) {
            std::vector<Piece> pieces = s.decimator[q].Take();
            d.quantity[q] = {std::move(pieces), s.decimator[q].TakeGaps(), s.decimator[q].Low(), s.decimator[q].High()};
            d.band[q] = s.tail[q].Result();
            // A steady band that ended before the range has nothing to show in it.
            if (d.band[q] && d.band[q]->toMs < *t0)
                d.band[q].reset();
        }
        // Low() counts only values within the range, so a device with readings only outside it
        // leaves the scene empty.
        result.empty = result.empty && !d.quantity[0].low;
        scene.devices.push_back(std::move(d));
    }
    return result;
}

bool WritePicture(const ChartRenderer& renderer, const Scene& scene, QSize size, const QString& path, QString* error)
{
    if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("movara-trend"));
        QPainter painter;
        if (!painter.begin(&svg)) {
            *error = QStringLiteral("cannot write ") + path;
            return false;
        }
        renderer.Paint(painter, size, scene);
        painter.end();
        if (!QFile::exists(path)) {
            *error = QStringLiteral("cannot write ") + path;
            return false;
        }
        return true;
    }
    QImage image(size, QImage::Format_RGB32);
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        renderer.Paint(painter, size, scene);
    }
    if (!image.save(path, "PNG")) {
        *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

} // namespace movara::trend
