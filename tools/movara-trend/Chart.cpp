/*
 * Reduces stored readings to a scene and paints it as two stacked panes over one time axis.
 * SceneOf cuts the store down to pixel columns, using the count that Columns gives for the same
 * picture size. Paint then lays out a Frame from the font, the size and the value ranges, and the
 * pane and axis painters place things through that Frame's X and Y. The caller gets the Frame
 * back, so TimeAt can turn a pixel into a time. Stored values and bands are in tenths, while the
 * reference and the Frame's ranges are in whole units.
 */
#include "Chart.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace movara::trend {
namespace {

constexpr int kMargin = 8;

struct Range {
    double low, high;
};

// The value range of a pane: the lines, the bands and the reference, with room around them.
Range RangeOf(const Scene& scene, int pane)
{
    bool any = false;
    double low = 0, high = 0;
    // The first value sets both ends, so the initial zeros never pull the range down to 0.
    const auto take = [&](double v) {
        low = any ? std::min(low, v) : v;
        high = any ? std::max(high, v) : v;
        any = true;
    };
    for (const DeviceView& d : scene.devices) {
        if (d.quantity[pane].low)
            take(*d.quantity[pane].low / 10.0);
        if (d.quantity[pane].high)
            take(*d.quantity[pane].high / 10.0);
        if (d.band[pane]) {
            take(d.band[pane]->low / 10.0);
            take(d.band[pane]->high / 10.0);
        }
    }
    if (pane == 0 && scene.reference)
        take(*scene.reference);
    // With nothing to show, the pane still needs a range of some height, because Frame::Y divides
    // by high minus low.
    if (!any)
        return pane == 0 ? Range{20, 25} : Range{40, 60};
    // At least a degree (or percent) high, so a steady line is not stretched to fill the pane.
    const double span = std::max(high - low, 1.0);
    // The range grows evenly about its middle to 1.16 times the span, which leaves 8 % free at
    // each end. Values of 21.0 and 21.2 have their span raised to 1, so the pane runs from 20.52
    // to 21.68.
    const double middle = (low + high) / 2;
    return {middle - span * 0.58, middle + span * 0.58};
}

// Rounds the raw step up to 1, 2 or 5 times a power of ten, so at most about the wanted number of
// steps fits. A span of 1.16 with 5 wanted gives a raw step of 0.232 and a power of 0.1; 0.1 and
// 0.2 are too small, so the step is 0.5. The span must be above zero for the logarithm.
double NiceStep(double span, int wanted)
{
    const double raw = span / std::max(wanted, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10 * power;
}

// Steps of the time axis, in seconds, on the local clock's round values.
std::int64_t TimeStep(std::int64_t spanMs, int wanted)
{
    static const std::int64_t steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
                                         21600, 43200, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400};
    // An hour with 8 ticks wanted gives 450 s, and the first entry at least that long is 600 s.
    // The table must stay in rising order for this search; spans beyond it get the longest step.
    const double raw = spanMs / 1000.0 / std::max(wanted, 1);
    for (std::int64_t s : steps) {
        if (s >= raw)
            return s;
    }
    return 28 * 86400;
}

// The whole pixel columns a gap covers within the pane, at least two.
std::pair<int, int> GapColumns(const Frame& f, const QRect& r, const GapSpan& g)
{
    // Rounding outwards makes a gap from 100.3 to 100.6 cover columns 100 and 101. The second
    // value returned is exclusive, hence right() + 1, as QRect::right() is the last column inside.
    const int x0 = std::max(static_cast<int>(std::floor(f.X(g.fromMs))), r.left());
    const int x1 = std::max(std::min(static_cast<int>(std::ceil(f.X(g.toMs))), r.right() + 1), x0 + 2);
    return {x0, x1};
}

QString TickLabel(const QDateTime& t, std::int64_t step)
{
    // The label shows only as much as the step can change: seconds below a minute, the date from a
    // day upwards. The step is in seconds here, unlike the one TimeTicks takes.
    if (step < 60)
        return t.toString(QStringLiteral("HH:mm:ss"));
    if (step < 86400)
        return t.toString(QStringLiteral("HH:mm"));
    return t.toString(QStringLiteral("MM-dd"));
}

} // namespace

Labels Labels::Current()
{
    // The texts are looked up at the moment of the call, so a renderer keeps the language it was
    // built with until it is given new labels.
    Labels l;
    l.temperature = QCoreApplication::translate("movara-trend", "温度 (℃)");
    l.humidity = QCoreApplication::translate("movara-trend", "相对湿度 (%)");
    l.address = QCoreApplication::translate("movara-trend", "地址 %1");
    l.steady = QCoreApplication::translate("movara-trend", "稳定");
    l.reference = QCoreApplication::translate("movara-trend", "参考值 %1 ℃");
    l.time = QCoreApplication::translate("movara-trend", "本地时间");
    l.noReadings = QCoreApplication::translate("movara-trend", "无读数");
    l.degrees = QCoreApplication::translate("movara-trend", " ℃");
    l.percent = QCoreApplication::translate("movara-trend", " %");
    return l;
}

double Frame::X(std::int64_t ms) const
{
    // Either pane would do, since Paint gives both the same left edge and width. The span is held
    // to at least 1 ms, so an empty range does not divide by zero.
    const QRect& r = pane[0];
    return r.left() + static_cast<double>(ms - t0) * r.width() / static_cast<double>(std::max<std::int64_t>(t1 - t0, 1));
}

double Frame::Y(int p, double value) const
{
    // QRect::bottom() is the last row inside, so one is added to reach the lower edge. With top 20
    // and height 100, the low value lands on 120 and the high value on 20.
    const QRect& r = pane[p];
    return r.bottom() + 1 - (value - low[p]) * r.height() / (high[p] - low[p]);
}

std::int64_t Frame::TimeAt(double x) const
{
    // The inverse of X, rounded to the millisecond. It does not clamp: a position left of the pane
    // gives a time before t0.
    const QRect& r = pane[0];
    return t0 + static_cast<std::int64_t>(std::llround((x - r.left()) * (t1 - t0) / std::max(r.width(), 1)));
}

ChartRenderer::ChartRenderer(QFont font, Labels labels) : font(std::move(font)), labels(std::move(labels)) {}

QColor ChartRenderer::Colour(int index)
{
    static const QRgb colours[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0x9467bd, 0xff7f0e, 0x8c564b, 0xe377c2, 0x17becf};
    // Colours repeat from the ninth device on.
    return QColor(colours[index % 8]);
}

QRect ChartRenderer::PlotArea(QSize size) const
{
    const QFontMetrics fm(font);
    // The left margin is sized for a wide value label rather than the actual ones, so the plot
    // does not shift sideways as the range changes.
    const int left = kMargin + fm.horizontalAdvance(QStringLiteral("-0000.0")) + 6;
    const int top = kMargin + fm.height() + 4; // the legend
    const int bottom = size.height() - kMargin - 2 * fm.height() - 6; // tick labels and caption
    const int right = size.width() - kMargin - 1;
    // A very small picture still gets a minimal area, which then reaches past the picture's edge
    // instead of turning inside out.
    return QRect(QPoint(left, top), QPoint(std::max(right, left + 10), std::max(bottom, top + 40)));
}

int ChartRenderer::Columns(QSize size) const { return PlotArea(size).width(); }

Frame ChartRenderer::Paint(QPainter& p, QSize size, const Scene& scene) const
{
    p.save();
    p.setFont(font);
    p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    const QFontMetrics fm(font);
    const QRect area = PlotArea(size);
    // Each pane has its caption line above it.
    const int caption = fm.height() + 2;
    // Two caption lines and the margin between the panes come off first. A height of 400 with
    // captions of 18 leaves (400 - 36 - 8) / 2 = 178 for each pane.
    const int paneHeight = (area.height() - 2 * caption - kMargin) / 2;
    Frame f;
    f.t0 = scene.t0;
    // Keeps at least one millisecond between the ends, whatever range the scene carries.
    f.t1 = std::max(scene.t1, scene.t0 + 1);
    f.pane[0] = QRect(area.left(), area.top() + caption, area.width(), paneHeight);
    f.pane[1] = QRect(area.left(), f.pane[0].bottom() + 1 + kMargin + caption, area.width(), paneHeight);
    for (int pane = 0; pane < 2; ++pane) {
        const Range r = RangeOf(scene, pane);
        f.low[pane] = r.low;
        f.high[pane] = r.high;
    }

    // The legend: one colour per device.
    int x = area.left();
    if (scene.namesAddresses) {
        for (const DeviceView& d : scene.devices) {
            const QString name = labels.address.arg(d.address);
            p.fillRect(QRect(x, kMargin + fm.height() / 2 - 2, 14, 4), Colour(d.colourIndex));
            p.setPen(Qt::black);
            p.drawText(x + 18, kMargin + fm.ascent(), name);
            // Swatch and text take 18 pixels plus the name's width, then 14 pixels of space before
            // the next device.
            x += 18 + fm.horizontalAdvance(name) + 14;
        }
    }
    if (scene.devices.empty()) {
        p.setPen(Qt::darkGray);
        p.drawText(QRect(x, kMargin, area.width(), fm.height()), Qt::AlignLeft, labels.noReadings);
    }

    for (int pane = 0; pane < 2; ++pane)
        PaintPane(p, f, pane, scene);
    PaintTimeAxis(p, f);
    p.restore();
    return f;
}

void ChartRenderer::PaintPane(QPainter& p, const Frame& f, int pane, const Scene& scene) const
{
    const QFontMetrics fm(font);
    const QRect& r = f.pane[pane];
    p.setPen(Qt::black);
    p.drawText(r.left(), r.top() - 4 - fm.descent(), pane == 0 ? labels.temperature : labels.humidity);

    // Gaps first, an opaque shade under the grid (a translucent fill here costs the raster
    // engine more than all the lines).
    for (const DeviceView& d : scene.devices) {
        for (const GapSpan& g : d.quantity[pane].gaps) {
            const auto [x0, x1] = GapColumns(f, r, g);
            p.fillRect(QRect(x0, r.top(), x1 - x0, r.height()), QColor(0xf1, 0xf1, 0xf1));
        }
    }
    // Grid and value labels.
    const double step = NiceStep(f.high[pane] - f.low[pane], std::max(r.height() / 36, 2));
    p.setRenderHint(QPainter::Antialiasing, false);
    // Starts at the first multiple of the step inside the range. From 20.52 with a step of 0.5,
    // ceil(41.04) is 42, so the first line is at 21.0.
    for (double v = std::ceil(f.low[pane] / step) * step; v <= f.high[pane]; v += step) {
        const int y = static_cast<int>(std::lround(f.Y(pane, v)));
        // A value right at the low end maps to the row just below the pane, so it gets neither
        // line nor label.
        if (y < r.top() || y > r.bottom())
            continue;
        p.setPen(QColor(0xe4, 0xe4, 0xe4));
        p.drawLine(r.left(), y, r.right(), y);
        p.setPen(Qt::black);
        // The decimals follow the step, so neighbouring labels differ: none from 1 upwards, one
        // for 0.5, two for 0.05.
        const QString text = QString::number(v, 'f', step < 1 ? (step < 0.1 ? 2 : 1) : 0);
        p.drawText(QRect(kMargin, y - fm.height() / 2, r.left() - kMargin - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // PaintTimeAxis works out its step from the same span and width, and must keep doing so, or
    // the grid lines would part from the tick marks below.
    const std::int64_t tStep = TimeStep(f.t1 - f.t0, std::max(r.width() / 90, 1)) * 1000;
    for (const std::int64_t t : TimeTicks(f.t0, f.t1, tStep)) {
        const int x = static_cast<int>(std::lround(f.X(t)));
        p.setPen(QColor(0xe4, 0xe4, 0xe4));
        p.drawLine(x, r.top(), x, r.bottom());
    }

    p.save();
    // A band may begin before t0, since SceneOf drops only those that end before it; the clip cuts
    // off what lies outside the pane.
    p.setClipRect(r);
    // Bands first, so the lines stay on top of them.
    for (const DeviceView& d : scene.devices) {
        if (!d.band[pane])
            continue;
        const Band& b = *d.band[pane];
        QColor fill = b.steady ? Colour(d.colourIndex) : QColor(Qt::gray);
        fill.setAlpha(b.steady ? 60 : 45);
        // At least two pixels wide, and two pixels taller at either side, so a band whose low and
        // high are equal still shows as a strip four pixels high.
        const double x0 = f.X(b.fromMs), x1 = std::max(f.X(b.toMs), x0 + 2);
        const double y0 = f.Y(pane, b.high / 10.0) - 2, y1 = f.Y(pane, b.low / 10.0) + 2;
        p.fillRect(QRectF(QPointF(x0, y0), QPointF(x1, y1)), fill);
        if (b.steady) {
            p.setPen(Colour(d.colourIndex).darker(130));
            const int w = fm.horizontalAdvance(labels.steady);
            // The word ends at the band's right edge but is held two pixels inside the pane.
            const double tx = std::clamp(x1 - w, static_cast<double>(r.left() + 2), static_cast<double>(r.right() - w - 2));
            // It sits above the band, unless its ascent would cross the top of the pane; then it
            // goes below.
            const double ty = y0 - 3 - fm.descent() < r.top() + fm.ascent() ? y1 + fm.ascent() + 2 : y0 - 3 - fm.descent();
            p.drawText(QPointF(tx, ty), labels.steady);
        }
    }
    if (pane == 0 && scene.reference) {
        // The reference is already in degrees, so it is not divided by ten as the readings are.
        const double y = f.Y(0, *scene.reference);
        p.setPen(QPen(QColor(0x80, 0x30, 0x30), 1, Qt::DashLine));
        p.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
        p.drawText(QPointF(r.left() + 4, y - 3 - fm.descent()), labels.reference.arg(*scene.reference, 0, 'f', 1));
    }
    // A mark in the device's colour at the foot of each gap, at least two pixels wide, so a gap
    // shorter than a pixel column still shows.
    for (const DeviceView& d : scene.devices) {
        const QColor mark = Colour(d.colourIndex).lighter(120);
        for (const GapSpan& g : d.quantity[pane].gaps) {
            const auto [x0, x1] = GapColumns(f, r, g);
            // Each device has its own row, five pixels above the one before. With the pane's
            // bottom at 119, the first device's mark starts at row 116 and the second's at 111, so
            // gaps at the same time do not cover each other.
            p.fillRect(QRect(x0, r.bottom() + 1 - 4 - 5 * d.colourIndex, x1 - x0, 3), mark);
        }
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    QPolygonF line;
    for (const DeviceView& d : scene.devices) {
        const QColor colour = Colour(d.colourIndex);
        QPen pen(colour, 1);
        // A cosmetic pen keeps its width of one pixel when the painter is scaled.
        pen.setCosmetic(true);
        p.setPen(pen);
        p.setBrush(colour);
        for (const Piece& piece : d.quantity[pane].pieces) {
            if (piece.points.size() == 1) {
                // A reading alone between two gaps is a dot, or it would not show at all.
                const Piece::At& a = piece.points.front();
                p.drawEllipse(QPointF(f.X(a.ms), f.Y(pane, a.value / 10.0)), 1.5, 1.5);
                continue;
            }
            line.clear();
            line.reserve(static_cast<int>(piece.points.size()));
            // Each piece becomes a polyline of its own, which is what leaves the line broken at a
            // gap.
            for (const Piece::At& a : piece.points)
                line.append(QPointF(f.X(a.ms), f.Y(pane, a.value / 10.0)));
            p.drawPolyline(line);
        }
        p.setBrush(Qt::NoBrush);
    }
    p.restore();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::darkGray);
    // QPainter::drawRect covers one pixel more than the rectangle's width and height, so the
    // outline is shrunk to stay on the pane's own pixels.
    p.drawRect(r.adjusted(0, 0, -1, -1));
}

void ChartRenderer::PaintTimeAxis(QPainter& p, const Frame& f) const
{
    const QFontMetrics fm(font);
    const QRect& r = f.pane[1];
    const std::int64_t stepS = TimeStep(f.t1 - f.t0, std::max(r.width() / 90, 1));
    p.setPen(Qt::black);
    for (const std::int64_t t : TimeTicks(f.t0, f.t1, stepS * 1000)) {
        const int x = static_cast<int>(std::lround(f.X(t)));
        p.drawLine(x, r.bottom() + 1, x, r.bottom() + 4);
        const QString text = TickLabel(QDateTime::fromMSecsSinceEpoch(t), stepS);
        const int w = fm.horizontalAdvance(text);
        // The tick mark stays, but a label that would stick out more than four pixels beyond the
        // pane is left out.
        if (x - w / 2 < r.left() - 4 || x + w / 2 > r.right() + 4)
            continue;
        p.drawText(x - w / 2, r.bottom() + 5 + fm.ascent(), text);
    }
    const QString caption = labels.time + QStringLiteral(", ")
                            + QDateTime::fromMSecsSinceEpoch(f.t0).toString(QStringLiteral("yyyy-MM-dd"));
    p.drawText(QRect(r.left(), r.bottom() + 5 + fm.height(), r.width(), fm.height()), Qt::AlignRight, caption);
}

std::vector<std::int64_t> TimeTicks(std::int64_t t0, std::int64_t t1, std::int64_t stepMs)
{
    std::vector<std::int64_t> ticks;
    // The local clock as milliseconds since the epoch, stepped on its round values; each is
    // turned back into an instant by the rules of its own day. A round time that a change to
    // summer time skips has no tick; one the change back repeats has its first.
    const std::int64_t offset = static_cast<std::int64_t>(QDateTime::fromMSecsSinceEpoch(t0).offsetFromUtc()) * 1000;
    const std::int64_t local = t0 + offset;
    // Changes of offset are months apart: a range shorter than that, with one offset at both
    // ends, has none inside (the usual case), and one offset serves every tick.
    constexpr std::int64_t kMonthMs = 30LL * 86400 * 1000;
    if (t1 - t0 < kMonthMs && QDateTime::fromMSecsSinceEpoch(t1).offsetFromUtc() * std::int64_t(1000) == offset) {
        // Dividing and adding one gives the first multiple strictly after t0. At a local time of
        // 10:07 with a ten-minute step that is 10:10; at exactly 10:10 it is 10:20. Taking the
        // offset off turns it back into an instant.
        for (std::int64_t t = (local / stepMs + 1) * stepMs - offset; t < t1; t += stepMs)
            ticks.push_back(t);
        return ticks;
    }
    // Here the steps run on wall time, and each one is converted separately. Multiples count from
    // the epoch's local midnight, so steps of seven days fall on Thursdays.
    for (std::int64_t wall = (local / stepMs + 1) * stepMs;; wall += stepMs) {
        // Reading the wall time as if it were UTC only splits it into date and clock time; the
        // next line gives these their local meaning.
        const QDateTime shown = QDateTime::fromMSecsSinceEpoch(wall, Qt::UTC);
        const QDateTime at(shown.date(), shown.time(), Qt::LocalTime);
        if (!at.isValid() || at.time() != shown.time())
            continue;
        const std::int64_t t = at.toMSecsSinceEpoch();
        if (t >= t1)
            break;
        // Keeps the ticks strictly rising and inside the range, even where an offset change makes
        // two wall times meet or puts one before t0.
        if (t > t0 && (ticks.empty() || t > ticks.back()))
            ticks.push_back(t);
    }
    return ticks;
}

Scene SceneOf(const Store& store, std::int64_t t0, std::int64_t t1, int columns, const SteadyRule& rule,
              std::optional<double> reference, bool namesAddresses)
{
    Scene scene;
    scene.t0 = t0;
    scene.t1 = t1;
    scene.reference = reference;
    scene.namesAddresses = namesAddresses;
    int index = 0;
    for (const auto& [address, series] : store.Devices()) {
        DeviceView d;
        d.address = address;
        // The colour follows the device's place in the store, not its address, so both panes and
        // the legend agree.
        d.colourIndex = index++;
        std::array<Decimated, 2> both = Decimate(series, t0, t1, columns);
        for (const Quantity q : {Quantity::Temperature, Quantity::Humidity}) {
            // The quantity's number doubles as the pane index, and the painter takes pane 0 as
            // temperature.
            const int pane = static_cast<int>(q);
            d.quantity[pane] = std::move(both[pane]);
            // The band is judged on the full series up to t1, not on the decimated points, so
            // zooming in time does not change it through lost detail.
            d.band[pane] = BandOf(series, q, t1, rule);
            // A band that lies outside the range shown is not drawn.
            if (d.band[pane] && d.band[pane]->toMs < t0)
                d.band[pane].reset();
        }
        scene.devices.push_back(std::move(d));
    }
    return scene;
}

} // namespace movara::trend
