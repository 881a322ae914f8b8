#include "LineTiming.h"

#include "LineVocabulary.h"

#include <array>

namespace movara {

namespace {

// Receive timing by SpeedClass, which is the rate's index in the device's list (1200 .. 19200).
struct ReceiveTiming {
    int ReadIntervalTimeout; // ms
    int settlePauseMs;
};
constexpr std::array<ReceiveTiming, kBaudRateCount> kTimingTable{{
    {160, 320},
    {80, 160},
    {60, 80},
    {30, 40},
    {10, 20},
}};

} // namespace

std::optional<TimingRow> TimingForBaud(int baudRate)
{
    const std::optional<int> SpeedClass = BaudIndexOf(baudRate);
    if (!SpeedClass)
        return std::nullopt;
    const ReceiveTiming& t = kTimingTable[static_cast<std::size_t>(*SpeedClass)];
    return TimingRow{baudRate, *SpeedClass, t.ReadIntervalTimeout, t.settlePauseMs};
}

int SettlePauseMs(int SpeedClass)
{
    // SpeedClass only ever holds a value of the table; the slowest pause is the safe side.
    if (SpeedClass < 0 || SpeedClass >= kBaudRateCount)
        return kTimingTable.front().settlePauseMs;
    return kTimingTable[static_cast<std::size_t>(SpeedClass)].settlePauseMs;
}

} // namespace movara
