#pragma once

// The trend window: the chart of a store, zoomed with the wheel, panned with a drag, back to
// the latest readings with a double click; the nearest reading under the mouse is named.

#include "Chart.h"
#include "Series.h"
#include "Steady.h"

#include <QLabel>
#include <QMainWindow>
#include <QWidget>

#include <optional>
#include <string>

namespace movara::trend {

// The font of every picture, so the window, --plot and the reference pictures agree.
QFont ChartFont();

class ChartWidget : public QWidget {
    Q_OBJECT
public:
    ChartWidget(const Store& store, SteadyRule rule, std::optional<double> reference, bool namesAddresses,
                QWidget* parent = nullptr);

    // The time range shown: the latest `span` while following, else where zoom and pan left it.
    std::pair<std::int64_t, std::int64_t> Range() const;
    Scene CurrentScene(QSize size) const;
    const ChartRenderer& Renderer() const { return renderer; }
    // Where the last paint put the panes.
    const Frame& LastFrame() const { return frame; }
    bool Following() const { return following; }
    void Follow();
    // A time and value under the mouse, as the hover line shows it; empty when none is near.
    QString HoverText() const { return hover; }
    void SetNamesAddresses(bool on) { namesAddresses = on; }
    // Zoom by factor (above 1 shows less time) around the time at x.
    void Zoom(double factor, double x);

signals:
    void ViewChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent*) override;

private:
    void UpdateHover(QPointF at);

    const Store& store;
    ChartRenderer renderer;
    SteadyRule rule;
    std::optional<double> reference;
    bool namesAddresses;
    bool following = true;
    std::int64_t span = 0; // 0 while following: everything up to the latest reading
    std::int64_t fixedT0 = 0, fixedT1 = 0;
    Frame frame;
    std::optional<QPointF> dragFrom;
    std::int64_t dragT0 = 0, dragT1 = 0;
    QString hover;
    std::optional<QPointF> hoverPoint;
};

class TrendWindow : public QMainWindow {
    Q_OBJECT
public:
    TrendWindow(const QString& title, SteadyRule rule, std::optional<double> reference, bool namesAddresses);
    Store& Readings() { return store; }
    ChartWidget* Chart() { return chart; }
    // A new reading: stored and shown.
    void Add(const Reading& r);
    // The source started again from nothing (a log written anew).
    void Clear();
    void ReportBadLine(const std::string& text);
    // The exports; false with the reason.
    bool ExportPicture(const QString& path, QString* error) const;
    bool ExportCsv(const QString& path, QString* error) const;

private:
    void UpdateStatus();
    void AskAndExport(const QString& filter, const QString& suffix);

    Store store;
    ChartWidget* chart;
    QLabel* status;
    QLabel* hoverLabel;
    int badLines = 0;
    QString firstBadLine;
    bool namesAddresses;
};

} // namespace movara::trend
