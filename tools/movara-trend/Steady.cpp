/*
 * Judges whether the last few readings of one quantity have settled. A SteadyTail keeps a sliding
 * window of at most rule.samples readings, and Result turns that window into a band. BandOf
 * replays the end of a stored series through the same class, so both ways share one verdict.
 */
#include "Steady.h"

#include "Commissioning.h"

#include <algorithm>
#include <vector>

namespace movara::trend {

SteadyRule DefaultSteadyRule()
{
    const cli::CalibrateOptions calibrate;
    return {calibrate.samples, calibrate.maxSpread};
}

void SteadyTail::Add(std::int64_t ms, std::int32_t tenths)
{
    recent.push_back({ms, tenths});
    while (static_cast<int>(recent.size()) > std::max(rule.samples, 1))
        recent.pop_front();
}

std::optional<Band> SteadyTail::Result() const
{
    if (recent.empty())
        return std::nullopt;
    std::vector<std::int32_t> values;
    values.reserve(recent.size());
    for (const Piece::At& p : recent)
        values.push_back(p.value);
    const cli::ReadingStats stats = cli::StatsOf(values);
    Band b;
    b.fromMs = recent.front().ms;
    b.toMs = recent.back().ms;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    b.low = *low;
    b.high = *high;
    b.samples = static_cast<int>(values.size());
    // A window still filling gives a band that is not steady: with samples 10, nine equal readings
    // are too few.
    b.steady = b.samples >= rule.samples && cli::SteadyEnough(stats, rule.maxSpread);
    return b;
}

std::optional<Band> BandOf(const Series& s, Quantity q, std::int64_t endMs, const SteadyRule& rule)
{
    // The + 1 lets a reading at endMs itself count.
    std::size_t end = s.LowerBound(endMs + 1);
    std::size_t begin = end;
    // Walking back stops at a gap.
    while (begin > 0 && end - begin < static_cast<std::size_t>(std::max(rule.samples, 1)) && !s.At(begin - 1).IsGap())
        --begin;
    SteadyTail tail(rule);
    for (std::size_t i = begin; i < end; ++i)
        tail.Add(s.At(i).ms, s.At(i).Value(q));
    return tail.Result();
}

} // namespace movara::trend
