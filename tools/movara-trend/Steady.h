#pragma once

// The band over the last readings that says whether they have settled. The rule and its
// defaults are calibrate's (Commissioning.h), so the chart calls "steady" exactly what
// calibrate would accept.

#include "Series.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace movara::trend {

struct SteadyRule {
    int samples;      // readings in the band
    double maxSpread; // degrees C or percent
};
// calibrate's --samples and --max-spread defaults.
SteadyRule DefaultSteadyRule();

struct Band {
    std::int64_t fromMs = 0, toMs = 0; // first and last reading in the band
    std::int32_t low = 0, high = 0;    // tenths
    int samples = 0;
    bool steady = false; // samples readings in a row, no gap among them, within the spread
};

// Keeps the last readings of one quantity as they come; a gap empties it, since calibrate
// would start its count again.
class SteadyTail {
public:
    explicit SteadyTail(const SteadyRule& rule) : rule(rule) {}
    void Add(std::int64_t ms, std::int32_t tenths);
    void Gap() { recent.clear(); }
    // Nothing until a reading has come since the last gap.
    std::optional<Band> Result() const;

private:
    SteadyRule rule;
    std::deque<Piece::At> recent;
};

// The band of the readings of a series up to endMs.
std::optional<Band> BandOf(const Series& s, Quantity q, std::int64_t endMs, const SteadyRule& rule);

} // namespace movara::trend
