#pragma once

// The readings of one device kept for drawing, in bounded memory, and their reduction to what
// a pixel column can show. Standard C++ only.

#include "MonitorCsv.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace movara::trend {

enum class Quantity { Temperature, Humidity };

// One stored entry: a reading, or a gap (a reading that did not come).
struct Point {
    std::int64_t ms = 0;
    std::int32_t temperature = kGap; // tenths
    std::int32_t humidity = kGap;
    static constexpr std::int32_t kGap = std::numeric_limits<std::int32_t>::min();
    bool IsGap() const { return temperature == kGap; }
    // A gap keeps the status of the reading that began it in the humidity field.
    static Point GapOf(const Reading& r)
    {
        return {r.ms, kGap, static_cast<std::int32_t>(r.status) * 256 + (r.exceptionCode & 0xFF)};
    }
    // A gap no row stands for (a pause in the log) keeps kPause there instead.
    static constexpr std::int32_t kPause = -1;
    bool IsPause() const { return IsGap() && humidity == kPause; }
    Reading AsReading(int address) const;
    std::int32_t Value(Quantity q) const { return q == Quantity::Temperature ? temperature : humidity; }
};

// A day at one reading a second.
constexpr std::size_t kDefaultCapacity = 86400;

// Where the line of one device breaks: at every failed reading, and at a pause in the log (a
// reading that comes much later than the usual interval after the one before: the monitor
// writes a row for every attempt, so time without rows means readings were not taken).
class Breaks {
public:
    // For a reading in time order: the time of the gap a pause leaves before it, if any.
    std::optional<std::int64_t> PauseBefore(const Reading& r);
    static constexpr int kPauseFactor = 3;

private:
    std::int64_t lastMs = 0;
    bool afterReading = false; // the entry before was a reading, not a gap
    std::int64_t typicalMs = 0; // the shortest of recent intervals
    bool haveTypical = false;
};

// Whether a reading that arrives `delta` after the last one, when readings usually come
// `typical` apart, means readings were missed.
bool IsPause(std::int64_t delta, std::int64_t typical);

// The last `capacity` entries of one device, oldest first; the oldest is dropped when full. A
// run of failed readings is kept as one gap.
class Series {
public:
    explicit Series(std::size_t capacity = kDefaultCapacity);

    void Add(const Reading& r);
    std::size_t Size() const { return count; }
    const Point& At(std::size_t i) const
    {
        const std::size_t k = first + i; // below twice the size: no division needed
        return ring[k < ring.size() ? k : k - ring.size()];
    }
    // The first entry at or after ms (Size() if none).
    std::size_t LowerBound(std::int64_t ms) const;
    std::optional<std::int64_t> FirstMs() const;
    std::optional<std::int64_t> LastMs() const;

private:
    void Push(const Point& p);

    std::vector<Point> ring;
    std::size_t first = 0, count = 0;
    Breaks breaks;
};

// The series of every device heard, by address.
class Store {
public:
    explicit Store(std::size_t capacity = kDefaultCapacity) : capacity(capacity) {}
    void Add(const Reading& r);
    const std::map<int, Series>& Devices() const { return devices; }
    std::optional<std::int64_t> FirstMs() const;
    std::optional<std::int64_t> LastMs() const;
    std::size_t Capacity() const { return capacity; }

private:
    std::size_t capacity;
    std::map<int, Series> devices;
};

// A stretch of the line without a gap; points in time order, values in tenths.
struct Piece {
    struct At {
        std::int64_t ms;
        std::int32_t value;
    };
    std::vector<At> points;
};

// A stretch without readings: from the failure (or pause) to the next reading, or to the end.
struct GapSpan {
    std::int64_t fromMs, toMs;
};

// Reduces a stream of readings between t0 and t1 to at most four points a pixel column (the
// first, the smallest, the largest and the last, in time order), so a spike of one sample is
// never lost, and starts a new piece at every gap, so a gap stays a gap. Fed in time order.
// The gaps are kept as spans too, those that touch one column merged, so even a gap narrower
// than a pixel can be marked.
class ColumnDecimator {
public:
    ColumnDecimator(std::int64_t t0, std::int64_t t1, int columns);
    void Add(std::int64_t ms, std::int32_t value);
    // A reading that did not come at ms.
    void Gap(std::int64_t ms);
    std::vector<Piece> Take();
    std::vector<GapSpan> TakeGaps();
    // The smallest and largest value added within the range.
    std::optional<std::int32_t> Low() const { return seen ? std::optional(low) : std::nullopt; }
    std::optional<std::int32_t> High() const { return seen ? std::optional(high) : std::nullopt; }

private:
    void FlushColumn();
    void CloseGap(std::int64_t toMs);
    int ColumnOf(std::int64_t ms) const;

    std::int64_t t0, t1;
    int columns;
    std::vector<Piece> pieces;
    bool open = false; // the last piece takes more points
    int column = -1;
    Piece::At cFirst{}, cMin{}, cMax{}, cLast{};
    bool columnHas = false;
    bool seen = false;
    std::int32_t low = 0, high = 0;
    std::optional<std::int64_t> gapFrom; // a gap not yet ended by a reading
    std::vector<GapSpan> gaps;
};

// The pieces of one quantity of a series between t0 and t1 (the readings just outside are
// included, so the line runs to the edges), with the value range within.
struct Decimated {
    std::vector<Piece> pieces;
    std::vector<GapSpan> gaps;
    std::optional<std::int32_t> low, high;
};
// By Quantity: temperature, humidity.
std::array<Decimated, 2> Decimate(const Series& s, std::int64_t t0, std::int64_t t1, int columns);

} // namespace movara::trend
