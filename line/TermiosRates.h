#pragma once

// The rates termios has a name for, as speed_t constants and back: the one table of them, for
// the serial port, the simulator's own pseudo-terminal and the tests that set or read a line.
// POSIX only.

#include <cstdint>
#include <optional>
#include <termios.h>

namespace movara::line {

// 9600 -> B9600; a rate the system has no constant for gives nothing.
std::optional<speed_t> SpeedOfRate(std::int32_t baud);
// B9600 -> 9600; a constant outside the table gives nothing.
std::optional<std::int32_t> RateOfSpeed(speed_t speed);

} // namespace movara::line
