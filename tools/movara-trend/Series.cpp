#include "Series.h"

#include <algorithm>

namespace movara::trend {

Reading Point::AsReading(int address) const
{
    Reading r;
    r.ms = ms;
    r.address = address;
    if (IsGap()) {
        r.status = static_cast<Reading::Status>(humidity / 256);
        r.exceptionCode = humidity % 256;
    } else {
        r.temperature = temperature;
        r.humidity = humidity;
    }
    return r;
}

bool IsPause(std::int64_t delta, std::int64_t typical)
{
    // Every attempt the monitor makes writes a row, so time without rows is a restart of the
    // log or a stalled poller; scheduling jitter alone must not read as one, hence the floor.
    return typical > 0 && delta > std::max<std::int64_t>(Breaks::kPauseFactor * typical, typical + 2000);
}

Series::Series(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 2)) {}

void Series::Push(const Point& p)
{
    if (count == ring.size()) {
        ring[first] = p;
        first = (first + 1) % ring.size();
        return;
    }
    ring[(first + count) % ring.size()] = p;
    ++count;
}

std::optional<std::int64_t> Breaks::PauseBefore(const Reading& r)
{
    if (r.status != Reading::Ok) {
        afterReading = false;
        return std::nullopt;
    }
    std::optional<std::int64_t> pause;
    if (afterReading) {
        const std::int64_t delta = r.ms - lastMs;
        if (haveTypical && IsPause(delta, typicalMs)) {
            pause = lastMs + typicalMs;
        } else if (delta > 0) {
            // The shortest recent interval, forgotten slowly so a longer interval is learnt.
            typicalMs = !haveTypical || delta < typicalMs ? delta : typicalMs + (delta - typicalMs) / 16;
            haveTypical = true;
        }
    }
    lastMs = r.ms;
    afterReading = true;
    return pause;
}

void Series::Add(const Reading& r)
{
    if (const std::optional<std::int64_t> pause = breaks.PauseBefore(r))
        Push(Point{*pause, Point::kGap, Point::kPause});
    if (r.status != Reading::Ok) {
        // One gap stands for a run of failed readings; the first one marks where it starts.
        if (count == 0 || !At(count - 1).IsGap())
            Push(Point::GapOf(r));
        return;
    }
    Push(Point{r.ms, r.temperature, r.humidity});
}

std::size_t Series::LowerBound(std::int64_t ms) const
{
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (At(mid).ms < ms)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::optional<std::int64_t> Series::FirstMs() const { return count ? std::optional(At(0).ms) : std::nullopt; }
std::optional<std::int64_t> Series::LastMs() const { return count ? std::optional(At(count - 1).ms) : std::nullopt; }

void Store::Add(const Reading& r)
{
    devices.try_emplace(r.address, capacity).first->second.Add(r);
}

std::optional<std::int64_t> Store::FirstMs() const
{
    std::optional<std::int64_t> first;
    for (const auto& [address, s] : devices) {
        if (const auto t = s.FirstMs(); t && (!first || *t < *first))
            first = t;
    }
    return first;
}

std::optional<std::int64_t> Store::LastMs() const
{
    std::optional<std::int64_t> last;
    for (const auto& [address, s] : devices) {
        if (const auto t = s.LastMs(); t && (!last || *t > *last))
            last = t;
    }
    return last;
}

ColumnDecimator::ColumnDecimator(std::int64_t t0, std::int64_t t1, int columns)
    : t0(t0), t1(std::max(t1, t0 + 1)), columns(std::max(columns, 1))
{
}

int ColumnDecimator::ColumnOf(std::int64_t ms) const
{
    if (ms < t0)
        return -1;
    if (ms >= t1)
        return columns;
    // Exact in 64 bits for any range a chart shows (a year across 10,000 columns is 3e14).
    return static_cast<int>((ms - t0) * columns / (t1 - t0));
}

void ColumnDecimator::FlushColumn()
{
    if (!columnHas)
        return;
    if (!open) {
        pieces.emplace_back();
        open = true;
    }
    Piece::At four[4] = {cFirst, cMin, cMax, cLast};
    std::sort(four, four + 4, [](const Piece::At& a, const Piece::At& b) { return a.ms < b.ms; });
    std::vector<Piece::At>& points = pieces.back().points;
    for (const Piece::At& p : four) {
        if (!points.empty() && points.back().ms == p.ms && points.back().value == p.value)
            continue;
        points.push_back(p);
    }
    columnHas = false;
}

void ColumnDecimator::Add(std::int64_t ms, std::int32_t value)
{
    if (gapFrom)
        CloseGap(ms);
    const int c = ColumnOf(ms);
    if (c != column)
        FlushColumn();
    column = c;
    const Piece::At p{ms, value};
    if (!columnHas) {
        cFirst = cMin = cMax = cLast = p;
        columnHas = true;
    } else {
        if (value < cMin.value)
            cMin = p;
        if (value > cMax.value)
            cMax = p;
        cLast = p;
    }
    if (ms >= t0 && ms <= t1) {
        low = seen ? std::min(low, value) : value;
        high = seen ? std::max(high, value) : value;
        seen = true;
    }
}

void ColumnDecimator::Gap(std::int64_t ms)
{
    FlushColumn();
    open = false;
    // A run of failures is one gap, from the first of them.
    if (!gapFrom)
        gapFrom = ms;
}

void ColumnDecimator::CloseGap(std::int64_t toMs)
{
    const std::int64_t from = *gapFrom;
    gapFrom.reset();
    if (toMs < t0 || from > t1)
        return;
    if (!gaps.empty() && ColumnOf(from) <= ColumnOf(gaps.back().toMs) + 1) {
        gaps.back().toMs = std::max(gaps.back().toMs, toMs);
        return;
    }
    gaps.push_back({from, toMs});
}

std::vector<GapSpan> ColumnDecimator::TakeGaps()
{
    // A device silent to the end of the range.
    if (gapFrom)
        CloseGap(std::max(*gapFrom, t1));
    std::vector<GapSpan> taken;
    taken.swap(gaps);
    return taken;
}

std::vector<Piece> ColumnDecimator::Take()
{
    FlushColumn();
    open = false;
    std::vector<Piece> taken;
    taken.swap(pieces);
    return taken;
}

std::array<Decimated, 2> Decimate(const Series& s, std::int64_t t0, std::int64_t t1, int columns)
{
    // Both quantities in one walk over the readings.
    ColumnDecimator d[2] = {{t0, t1, columns}, {t0, t1, columns}};
    std::size_t i = s.LowerBound(t0);
    if (i > 0)
        --i; // the reading before the range, so the line reaches the left edge
    for (; i < s.Size(); ++i) {
        const Point& p = s.At(i);
        if (p.IsGap()) {
            d[0].Gap(p.ms);
            d[1].Gap(p.ms);
        } else {
            d[0].Add(p.ms, p.temperature);
            d[1].Add(p.ms, p.humidity);
        }
        if (p.ms > t1)
            break; // the first one after the range is in, for the right edge
    }
    std::array<Decimated, 2> both;
    for (int q = 0; q < 2; ++q) {
        both[q].pieces = d[q].Take();
        both[q].gaps = d[q].TakeGaps();
        both[q].low = d[q].Low();
        both[q].high = d[q].High();
    }
    return both;
}

} // namespace movara::trend
