#pragma once

#include <optional>

namespace movara {

// Receive timing tied to the baud rate chosen at connect.
struct TimingRow {
    int baudRate;
    int SpeedClass;
    int ReadIntervalTimeout; // ms
    int settlePauseMs;       // before each received chunk is examined
};

// The row for a rate of the table, or nothing: a rate outside it keeps the previous values.
std::optional<TimingRow> TimingForBaud(int baudRate);

// Settle pause for a SpeedClass from 0 (1200 baud, 320 ms) to 4 (19200 baud, 20 ms).
int SettlePauseMs(int SpeedClass);

} // namespace movara
