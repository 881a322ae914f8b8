// The one table of termios rates: the device's five and the others a port may be set to, both
// ways, and nothing for what the system has no name for.
#include "TermiosRates.h"

#include "LineVocabulary.h"

#include <gtest/gtest.h>

namespace movara::line {
namespace {

TEST(TermiosRates, BothWaysAndNothingOutsideTheTable)
{
    struct Row {
        std::int32_t baud;
        speed_t speed;
    };
    for (const Row row : {Row{50, B50}, Row{1200, B1200}, Row{2400, B2400}, Row{4800, B4800},
                          Row{9600, B9600}, Row{19200, B19200}, Row{38400, B38400}, Row{115200, B115200}}) {
        EXPECT_EQ(SpeedOfRate(row.baud), row.speed) << row.baud;
        EXPECT_EQ(RateOfSpeed(row.speed), row.baud) << row.baud;
    }
    for (const std::int32_t baud : {0, -9600, 9601, 14400, 250000})
        EXPECT_EQ(SpeedOfRate(baud), std::nullopt) << baud;
    EXPECT_EQ(RateOfSpeed(B0), std::nullopt);
    // Every rate the device stores has a constant.
    for (int index = 0; index < kBaudRateCount; ++index)
        EXPECT_TRUE(SpeedOfRate(BaudRateOf(index))) << index;
}

} // namespace
} // namespace movara::line
