#pragma once

// The picture of a trend, drawn with QPainter on any paint device (the window, a PNG, an SVG),
// so the window and a file made with --plot show the same thing. Two panes share the time
// axis: temperature in degrees C above, relative humidity in percent below, one colour per
// device; a missing reading leaves the line broken.

#include "Series.h"
#include "Steady.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace movara::trend {

// The chart's texts in the language the application speaks now (written in Chinese, translated
// to English by movara-trend_en.ts).
struct Labels {
    QString temperature, humidity;
    QString address;   // "%1": the device's address
    QString steady;
    QString reference; // "%1": the reference in degrees C
    QString time;
    QString noReadings;
    QString degrees, percent; // after a value: " °C", " %"
    static Labels Current();
};

// What one device contributes, already reduced to the pixel columns of the panes.
struct DeviceView {
    int address = 0;
    int colourIndex = 0;
    Decimated quantity[2]; // by Quantity
    std::optional<Band> band[2];
};

struct Scene {
    std::int64_t t0 = 0, t1 = 1;
    std::vector<DeviceView> devices;
    bool namesAddresses = false; // show the address of each line
    std::optional<double> reference; // degrees C
};

// Where the panes landed, to turn a mouse position back into a time and a value.
struct Frame {
    QRect pane[2];
    std::int64_t t0 = 0, t1 = 1;
    double low[2] = {0, 0}, high[2] = {1, 1}; // degrees C or percent at the bottom and top
    double X(std::int64_t ms) const;
    double Y(int pane, double value) const;
    std::int64_t TimeAt(double x) const;
};

class ChartRenderer {
public:
    explicit ChartRenderer(QFont font = QFont(), Labels labels = Labels::Current());
    const Labels& Texts() const { return labels; }
    // The pixel columns a scene for a picture of this size should be reduced to.
    int Columns(QSize size) const;
    Frame Paint(QPainter& painter, QSize size, const Scene& scene) const;
    static QColor Colour(int index);

private:
    QRect PlotArea(QSize size) const;
    void PaintPane(QPainter& p, const Frame& f, int pane, const Scene& scene) const;
    void PaintTimeAxis(QPainter& p, const Frame& f) const;

    QFont font;
    Labels labels;
};

// The instants within (t0, t1) at which the local clock shows a multiple of stepMs, each with
// its own UTC offset, so the ticks stay on round times across a change to or from summer time.
std::vector<std::int64_t> TimeTicks(std::int64_t t0, std::int64_t t1, std::int64_t stepMs);

// The scene of a store between t0 and t1 for `columns` pixel columns; the band covers the
// last readings up to t1.
Scene SceneOf(const Store& store, std::int64_t t0, std::int64_t t1, int columns, const SteadyRule& rule,
              std::optional<double> reference, bool namesAddresses);

} // namespace movara::trend
