#include "LineTiming.h"

#include <array>

namespace movara {

namespace {

constexpr std::array<TimingRow, 5> kTimingTable{{
    {1200, 0, 160, 320},
    {2400, 1, 80, 160},
    {4800, 2, 60, 80},
    {9600, 3, 30, 40},
    {19200, 4, 10, 20},
}};

} // namespace

std::optional<TimingRow> TimingForBaud(int baudRate)
{
    for (const TimingRow& row : kTimingTable) {
        if (row.baudRate == baudRate)
            return row;
    }
    return std::nullopt;
}

int SettlePauseMs(int SpeedClass)
{
    for (const TimingRow& row : kTimingTable) {
        if (row.SpeedClass == SpeedClass)
            return row.settlePauseMs;
    }
    // SpeedClass only ever holds a value of the table; the slowest pause is the safe side.
    return kTimingTable.front().settlePauseMs;
}

} // namespace movara
