/*
 * Shows a store of readings as a chart, lets the user move through time and read off values, and
 * exports what is shown. TrendWindow owns the store and changes it in Add and Clear; ChartWidget
 * holds a reference to it and builds a new scene from it at each paint. A paint also leaves behind
 * the frame, which zoom, drag and hover use to turn pixels into times, so they work on the layout
 * last painted. Mouse actions change the range or the hover text and emit ViewChanged, on which
 * the window rewrites its status bar.
 */
#include "TrendWindow.h"

#include "Plot.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QStatusBar>
#include <QToolBar>
#include <QWheelEvent>

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace movara::trend {

QFont ChartFont()
{
    // A size in pixels, not points, keeps the text the same size whatever the screen's resolution.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

ChartWidget::ChartWidget(const Store& store, SteadyRule rule, std::optional<double> reference, bool namesAddresses,
                         QWidget* parent)
    : QWidget(parent), store(store), renderer(ChartFont()), rule(rule), reference(reference),
      namesAddresses(namesAddresses)
{
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setMinimumSize(400, 300);
}

// A range fixed by zoom or pan wins. Otherwise it runs from the first reading to the last,
// recomputed at each call, so it grows as readings come. An empty store shows the minute up to
// now.
std::pair<std::int64_t, std::int64_t> ChartWidget::Range() const
{
    if (!following)
        return {fixedT0, fixedT1};
    const std::optional<std::int64_t> first = store.FirstMs(), last = store.LastMs();
    if (!last) {
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
        return {now - 60000, now};
    }
    // At least a minute, so the first readings do not fill the width.
    const std::int64_t t1 = std::max(*last, *first + 60000);
    return {span > 0 ? t1 - span : *first, t1};
}

Scene ChartWidget::CurrentScene(QSize size) const
{
    const auto [t0, t1] = Range();
    return SceneOf(store, t0, t1, renderer.Columns(size), rule, reference, namesAddresses);
}

// The drag is dropped too; otherwise a move with the button still held would pan and end the
// following at once.
void ChartWidget::Follow()
{
    following = true;
    span = 0;
    dragFrom.reset();
    update();
    emit ViewChanged();
}

void ChartWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    frame = renderer.Paint(p, size(), CurrentScene(size()));
    if (hoverPoint) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(Qt::black, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(*hoverPoint, 4, 4);
    }
}

// Keeps the time under x at the same place on the screen. With 0 to 100 s shown, x at 25 s and
// factor 1.25, the width becomes 80 s and the share 0.25, so the new range is 5 to 85 s and 25 s
// is still a quarter of the way in.
void ChartWidget::Zoom(double factor, double x)
{
    const auto [t0, t1] = Range();
    // x may lie beside the pane, in the margin; the clamp then zooms around the nearer edge.
    const std::int64_t at = std::clamp(frame.TimeAt(x), t0, t1);
    // No closer than ten seconds across, no wider than a year.
    const double width = std::clamp((t1 - t0) / factor, 10000.0, 366.0 * 86400000.0);
    const double share = static_cast<double>(at - t0) / std::max<std::int64_t>(t1 - t0, 1);
    fixedT0 = at - static_cast<std::int64_t>(std::llround(width * share));
    fixedT1 = fixedT0 + static_cast<std::int64_t>(std::llround(width));
    following = false;
    update();
    emit ViewChanged();
}

void ChartWidget::wheelEvent(QWheelEvent* e)
{
    // Qt reports 120 for one notch of a common wheel. Finer devices send parts of it, and the
    // power below makes two half notches equal one whole. Turning back gives a factor below 1,
    // which widens the range.
    const double notches = e->angleDelta().y() / 120.0;
    if (notches != 0)
        Zoom(std::pow(1.25, notches), e->position().x());
    e->accept();
}

void ChartWidget::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    dragFrom = e->position();
    // Each move is reckoned from the range at the press, not from the previous move, so rounding
    // does not add up during a long drag.
    std::tie(dragT0, dragT1) = Range();
}

void ChartWidget::mouseMoveEvent(QMouseEvent* e)
{
    if (dragFrom && (e->buttons() & Qt::LeftButton)) {
        const double dx = e->position().x() - dragFrom->x();
        // Pixels become milliseconds by the scale at the press: 70 s over a pane 700 pixels wide
        // makes 10 pixels to the right 1000 ms, and the range moves one second earlier.
        const std::int64_t shift = static_cast<std::int64_t>(
            std::llround(dx * (dragT1 - dragT0) / std::max(frame.pane[0].width(), 1)));
        // A click that moves nothing must not end the following. Once panned, a shift of 0 still
        // has to be applied, or dragging back to the start would stop just short of it.
        if (shift != 0 || !following) {
            fixedT0 = dragT0 - shift;
            fixedT1 = dragT1 - shift;
            following = false;
            emit ViewChanged();
        }
    }
    UpdateHover(e->position());
    update();
}

void ChartWidget::mouseReleaseEvent(QMouseEvent*) { dragFrom.reset(); }

void ChartWidget::mouseDoubleClickEvent(QMouseEvent*) { Follow(); }

void ChartWidget::leaveEvent(QEvent*)
{
    hover.clear();
    hoverPoint.reset();
    update();
    emit ViewChanged();
}

// Starts from nothing each time, then looks for the reading closest to the mouse in the pane it is
// over.
void ChartWidget::UpdateHover(QPointF at)
{
    hover.clear();
    hoverPoint.reset();
    int pane = -1;
    for (int i = 0; i < 2; ++i) {
        if (frame.pane[i].adjusted(-4, -4, 4, 4).contains(at.toPoint()))
            pane = i;
    }
    if (pane >= 0) {
        // The pane's index serves as the Quantity, so the two orders must agree.
        const Quantity q = static_cast<Quantity>(pane);
        constexpr double kNear = 30; // pixels: nothing farther is named
        const std::int64_t from = frame.TimeAt(at.x() - kNear), to = frame.TimeAt(at.x() + kNear);
        double best = kNear;
        const Labels& texts = renderer.Texts();
        for (const auto& [address, series] : store.Devices()) {
            // Every reading within reach: a spike among thousands of readings a pixel is found too.
            for (std::size_t k = series.LowerBound(from); k < series.Size() && series.At(k).ms <= to; ++k) {
                const Point& p = series.At(k);
                if (p.IsGap())
                    continue;
                const QPointF where(frame.X(p.ms), frame.Y(pane, p.Value(q) / 10.0));
                const double d = std::hypot(where.x() - at.x(), where.y() - at.y());
                // On equal distance the reading found first stays. As best starts at kNear, one
                // exactly 30 pixels away is not named.
                if (d >= best)
                    continue;
                best = d;
                hoverPoint = where;
                hover = QDateTime::fromMSecsSinceEpoch(p.ms).toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ")
                        + (namesAddresses ? texts.address.arg(address) + QStringLiteral("  ") : QString())
                        + QString::number(p.Value(q) / 10.0, 'f', 1)
                        + (q == Quantity::Temperature ? texts.degrees : texts.percent);
            }
        }
    }
    emit ViewChanged();
}

// The chart takes a reference to store, so store must stay declared before chart in the class;
// members are built in that order.
TrendWindow::TrendWindow(const QString& title, SteadyRule rule, std::optional<double> reference, bool namesAddresses)
    : chart(new ChartWidget(store, rule, reference, namesAddresses, this)), status(new QLabel(this)),
      hoverLabel(new QLabel(this)), namesAddresses(namesAddresses)
{
    setWindowTitle(QStringLiteral("movara-trend: ") + title);
    setCentralWidget(chart);
    QToolBar* tools = addToolBar(tr("导出"));
    tools->setMovable(false);
    tools->addAction(tr("导出 PNG…"), this, [this] { AskAndExport(tr("PNG 图片 (*.png)"), QStringLiteral(".png")); });
    tools->addAction(tr("导出 SVG…"), this, [this] { AskAndExport(tr("SVG 图片 (*.svg)"), QStringLiteral(".svg")); });
    tools->addAction(tr("导出 CSV…"), this, [this] { AskAndExport(tr("CSV 记录 (*.csv)"), QStringLiteral(".csv")); });
    tools->addSeparator();
    tools->addAction(tr("跟随最新"), chart, &ChartWidget::Follow);
    statusBar()->addWidget(status, 1);
    statusBar()->addPermanentWidget(hoverLabel);
    connect(chart, &ChartWidget::ViewChanged, this, &TrendWindow::UpdateStatus);
    resize(1000, 640);
    // ViewChanged has not been emitted yet, so the first status text is set directly.
    UpdateStatus();
}

void TrendWindow::Add(const Reading& r)
{
    store.Add(r);
    // A log with an address column names its devices even when it holds only one.
    if (r.address != 0 && !namesAddresses) {
        namesAddresses = true;
        chart->SetNamesAddresses(true);
    }
    chart->update();
}

void TrendWindow::Clear()
{
    // The new store is assigned into the same member, which keeps the chart's reference good, and
    // the capacity is carried over.
    store = Store(store.Capacity());
    chart->update();
}

void TrendWindow::ReportBadLine(const std::string& text)
{
    // The count goes on, but the text of the first bad line is the one kept.
    if (badLines++ == 0)
        firstBadLine = QString::fromStdString(text);
    UpdateStatus();
}

void TrendWindow::UpdateStatus()
{
    QString text = chart->Following() ? tr("跟随最新读数") : tr("已缩放：双击回到最新读数");
    // The log's own text is filled in last, so a "%1" inside it is not taken for a placeholder.
    if (badLines > 0)
        text += tr(" · 跳过 %1 行错误，第一行：%2").arg(badLines).arg(firstBadLine);
    status->setText(text);
    hoverLabel->setText(chart->HoverText());
}

bool TrendWindow::ExportPicture(const QString& path, QString* error) const
{
    const QSize size = chart->size();
    QString englishError; // the command line's text; the window says it in its own language
    if (WritePicture(chart->Renderer(), chart->CurrentScene(size), size, path, &englishError))
        return true;
    *error = tr("无法写入 %1").arg(QDir::toNativeSeparators(path));
    return false;
}

bool TrendWindow::ExportCsv(const QString& path, QString* error) const
{
    const auto [t0, t1] = chart->Range();
    // Rows of every device in time order, as the monitor wrote them.
    std::vector<Reading> rows;
    for (const auto& [address, series] : store.Devices()) {
        for (std::size_t i = series.LowerBound(t0); i < series.Size() && series.At(i).ms <= t1; ++i) {
            // Pauses are left out; any other point in the range becomes a row, a gap included.
            if (!series.At(i).IsPause())
                rows.push_back(series.At(i).AsReading(address));
        }
    }
    // Rows were collected device by device; the stable sort leaves readings of the same time in
    // that device order.
    std::stable_sort(rows.begin(), rows.end(), [](const Reading& a, const Reading& b) { return a.ms < b.ms; });
    std::string text = CsvHeader(namesAddresses);
    for (const Reading& r : rows)
        text += CsvRow(r, namesAddresses);
    QFile file(path);
    // The flush belongs to the test: written bytes may still sit in the buffer, and a full disk
    // might show only when they go out.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
        || !file.flush()) {
        *error = tr("无法写入 %1：%2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

void TrendWindow::AskAndExport(const QString& filter, const QString& suffix)
{
    QString path = QFileDialog::getSaveFileName(this, tr("导出"), QString(), filter);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    // "trend" becomes "trend.png", while "TREND.PNG" is left as typed.
    if (!path.endsWith(suffix, Qt::CaseInsensitive))
        path += suffix;
    QString error;
    const bool ok = suffix == QStringLiteral(".csv") ? ExportCsv(path, &error) : ExportPicture(path, &error);
    if (!ok)
        QMessageBox::warning(this, QStringLiteral("movara-trend"), error);
}

} // namespace movara::trend
