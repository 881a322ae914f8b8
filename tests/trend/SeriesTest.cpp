// Bounded storage, the reduction to pixel columns and the steadiness band.

#include "Series.h"
#include "Steady.h"

#include "Commissioning.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace movara::trend {
namespace {

constexpr std::int64_t kStart = 1'800'000'000'000;

Reading Ok(std::int64_t second, std::int32_t t, std::int32_t h = 500, int address = 1)
{
    return {kStart + second * 1000, address, Reading::Ok, 0, t, h};
}
Reading Missing(std::int64_t second, Reading::Status status = Reading::Timeout)
{
    return {kStart + second * 1000, 1, status, 0, 0, 0};
}

TEST(SeriesStore, KeepsTheLastDayAndDropsTheOldest)
{
    Series s;
    for (int i = 0; i < 86400 + 10; ++i)
        s.Add(Ok(i, 200 + i % 7));
    EXPECT_EQ(s.Size(), 86400u);
    EXPECT_EQ(s.At(0).ms, kStart + 10 * 1000);
    EXPECT_EQ(s.At(s.Size() - 1).ms, kStart + (86400 + 9) * 1000);
    EXPECT_EQ(s.LowerBound(kStart + 20 * 1000 - 1), 10u);
    // The stored form stays small: a day of readings is 1.4 MB a device.
    EXPECT_LE(sizeof(Point), 16u);
}

TEST(SeriesStore, FailedReadingsAndPausesAreGaps)
{
    Series s;
    s.Add(Ok(0, 200));
    s.Add(Ok(1, 201));
    s.Add(Missing(2));
    s.Add(Missing(3, Reading::Exception));
    s.Add(Missing(4, Reading::Disconnected));
    s.Add(Ok(5, 202));
    s.Add(Ok(6, 203));
    // The log was stopped for a minute and started again: no rows, but readings are missing.
    s.Add(Ok(66, 204));
    ASSERT_EQ(s.Size(), 7u); // three failures are one gap; the pause adds one
    EXPECT_TRUE(s.At(2).IsGap());
    EXPECT_EQ(s.At(2).AsReading(1).status, Reading::Timeout);
    EXPECT_TRUE(s.At(5).IsGap());
    EXPECT_TRUE(s.At(5).IsPause());
    EXPECT_FALSE(s.At(6).IsGap());
    // A slower log is learnt, not taken for pauses: readings every 10 s after 1 s.
    Series slow;
    for (int i = 0; i < 5; ++i)
        slow.Add(Ok(i * 10, 200));
    EXPECT_EQ(slow.Size(), 5u);
}

// Every value the decimated pieces hold, and whether any piece runs across the time `gapAt`.
struct Drawn {
    std::int32_t low = 0, high = 0;
    std::size_t pieces = 0;
    std::size_t gaps = 0; // marked spans
    bool crossesGap = false;
    bool spikeKept = false;
};

Drawn Draw(const Series& s, std::int64_t t0, std::int64_t t1, int columns, std::int64_t gapAt, std::int64_t spikeMs,
           std::int32_t spike)
{
    const Decimated d = Decimate(s, t0, t1, columns)[static_cast<int>(Quantity::Temperature)];
    Drawn out;
    out.pieces = d.pieces.size();
    out.gaps = d.gaps.size();
    for (const GapSpan& g : d.gaps)
        EXPECT_TRUE(g.fromMs <= gapAt && gapAt <= g.toMs);
    out.low = d.low.value_or(0);
    out.high = d.high.value_or(0);
    for (const Piece& p : d.pieces) {
        EXPECT_LE(p.points.size(), static_cast<std::size_t>(4 * (columns + 2)));
        if (p.points.front().ms < gapAt && p.points.back().ms > gapAt)
            out.crossesGap = true;
        for (const Piece::At& a : p.points)
            out.spikeKept = out.spikeKept || (a.ms == spikeMs && a.value == spike);
    }
    return out;
}

struct ZoomCase {
    const char* name;
    int columns;
    std::int64_t fromSecond, toSecond; // the range shown
};

class Decimation : public ::testing::TestWithParam<ZoomCase> {};

// A day of a steady 20.0 with one reading of 35.0 and, later, one timeout.
TEST_P(Decimation, ASpikeSurvivesAndAGapStaysAGap)
{
    const ZoomCase& c = GetParam();
    static const Series day = [] {
        Series s;
        for (int i = 0; i < 86400; ++i)
            s.Add(i == 43210 ? Missing(i) : Ok(i, i == 12345 ? 350 : 200));
        return s;
    }();
    const std::int64_t spikeMs = kStart + 12345 * 1000, gapMs = kStart + 43210 * 1000;
    const Drawn d = Draw(day, kStart + c.fromSecond * 1000, kStart + c.toSecond * 1000, c.columns, gapMs, spikeMs, 350);
    const bool spikeShown = c.fromSecond <= 12345 && 12345 <= c.toSecond;
    const bool gapShown = c.fromSecond <= 43210 && 43210 <= c.toSecond;
    EXPECT_EQ(d.spikeKept, spikeShown);
    EXPECT_EQ(d.high, spikeShown ? 350 : 200);
    EXPECT_EQ(d.low, 200); // a gap is never drawn as a zero
    EXPECT_EQ(d.pieces, gapShown ? 2u : 1u);
    EXPECT_EQ(d.gaps, gapShown ? 1u : 0u); // and marked, however narrow
    EXPECT_FALSE(d.crossesGap);
}

INSTANTIATE_TEST_SUITE_P(
    Zooms, Decimation,
    ::testing::Values(ZoomCase{"WholeDayOneColumn", 1, 0, 86399}, ZoomCase{"WholeDayNarrow", 7, 0, 86399},
                      ZoomCase{"WholeDay1000", 1000, 0, 86399}, ZoomCase{"WholeDayWiderThanData", 200000, 0, 86399},
                      ZoomCase{"AroundTheSpike", 800, 12300, 12400}, ZoomCase{"SpikeAtTheEdge", 800, 12345, 12600},
                      ZoomCase{"AroundTheGap", 800, 43200, 43220}, ZoomCase{"GapInsideOneColumn", 3, 40000, 50000},
                      ZoomCase{"NeitherShown", 500, 60000, 61000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecimationBounds, AtMostFourPointsAColumn)
{
    Series s;
    for (int i = 0; i < 86400; ++i)
        s.Add(Ok(i, (i * 7919) % 300));
    const Decimated d = Decimate(s, kStart, kStart + 86399 * 1000, 1000)[static_cast<int>(Quantity::Temperature)];
    ASSERT_EQ(d.pieces.size(), 1u);
    EXPECT_LE(d.pieces[0].points.size(), 4u * 1002);
    EXPECT_GE(d.pieces[0].points.size(), 2u * 1000);
    EXPECT_TRUE(std::is_sorted(d.pieces[0].points.begin(), d.pieces[0].points.end(),
                               [](const Piece::At& a, const Piece::At& b) { return a.ms < b.ms; }));
}

struct SteadyCase {
    const char* name;
    std::vector<std::int32_t> tenths; // -1: a failed reading
    bool steady;
};

class Steadiness : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(Steadiness, SteadyWhenCalibrateWouldBe)
{
    const SteadyCase& c = GetParam();
    const SteadyRule rule = DefaultSteadyRule();
    Series s;
    for (std::size_t i = 0; i < c.tenths.size(); ++i)
        s.Add(c.tenths[i] < 0 ? Missing(static_cast<std::int64_t>(i)) : Ok(static_cast<std::int64_t>(i), c.tenths[i]));
    const std::optional<Band> band = BandOf(s, Quantity::Temperature, kStart + 1000 * 1000, rule);
    ASSERT_TRUE(band);
    EXPECT_EQ(band->steady, c.steady);
    // The band spans the readings after the last gap, at most the rule's count.
    EXPECT_LE(band->samples, rule.samples);
    // The same as calibrate's own verdict on the last readings, when there are enough of them.
    if (band->samples == rule.samples) {
        const std::vector<std::int32_t> last(c.tenths.end() - rule.samples, c.tenths.end());
        EXPECT_EQ(band->steady, cli::SteadyEnough(cli::StatsOf(last), rule.maxSpread));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, Steadiness,
    ::testing::Values(
        SteadyCase{"TenWithinTheSpread", {230, 231, 233, 232, 230, 231, 233, 230, 232, 231}, true},
        SteadyCase{"OneReadingTooFar", {230, 231, 233, 232, 230, 231, 234, 230, 232, 231}, false},
        SteadyCase{"SettledAfterADrift", {200, 210, 220, 230, 231, 233, 232, 230, 231, 233, 230, 232, 231}, true},
        SteadyCase{"TooFewReadings", {230, 230, 230}, false},
        SteadyCase{"AGapAmongTheLast", {230, 230, 230, 230, 230, -1, 230, 230, 230, 230, 230}, false},
        SteadyCase{"SteadyAgainAfterAGap", {230, -1, 230, 230, 230, 230, 230, 230, 230, 230, 230, 230}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SteadyRuleDefaults, AreCalibrates)
{
    const cli::CalibrateOptions calibrate;
    EXPECT_EQ(DefaultSteadyRule().samples, calibrate.samples);
    EXPECT_EQ(DefaultSteadyRule().maxSpread, calibrate.maxSpread);
}

} // namespace
} // namespace movara::trend
