// The time axis keeps its ticks on round local times across a change to and from summer time.
// Run with TZ=Europe/Berlin: summer time began on 2026-03-29 at 02:00 and ended on 2026-10-25
// at 03:00.

#include "Chart.h"

#include <QDateTime>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

namespace movara::trend {
namespace {

struct AxisCase {
    const char* name;
    const char* from; // local times, ISO 8601
    const char* to;
    std::int64_t stepS;
    QStringList ticks; // as the local clock shows them
};

void PrintTo(const AxisCase& c, std::ostream* out) { *out << c.name; }

class Axis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(Axis, TicksStayOnRoundLocalTimes)
{
    const AxisCase& c = GetParam();
    const QDateTime from = QDateTime::fromString(QString::fromLatin1(c.from), Qt::ISODate);
    const QDateTime to = QDateTime::fromString(QString::fromLatin1(c.to), Qt::ISODate);
    ASSERT_TRUE(from.isValid() && to.isValid());
    QStringList shown;
    for (const std::int64_t t : TimeTicks(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch(), c.stepS * 1000))
        shown << QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("MM-dd HH:mm"));
    EXPECT_EQ(shown.join(QStringLiteral(", ")).toStdString(), c.ticks.join(QStringLiteral(", ")).toStdString());
}

INSTANTIATE_TEST_SUITE_P(SummerTime, Axis, ::testing::Values(
    AxisCase{"IntoSummerTime", "2026-03-28T19:30:00", "2026-03-29T13:30:00", 3 * 3600,
             {"03-28 21:00", "03-29 00:00", "03-29 03:00", "03-29 06:00", "03-29 09:00", "03-29 12:00"}},
    AxisCase{"OutOfSummerTime", "2026-10-24T22:00:00", "2026-10-25T20:00:00", 6 * 3600,
             {"10-25 00:00", "10-25 06:00", "10-25 12:00", "10-25 18:00"}},
    AxisCase{"AnOrdinaryDay", "2026-12-24T08:10:00", "2026-12-24T09:00:00", 15 * 60,
             {"12-24 08:15", "12-24 08:30", "12-24 08:45"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::trend
