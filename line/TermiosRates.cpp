/*
 * Both lookups scan one constant table from its start, so a rate added there works in both
 * directions.
 */
#include "TermiosRates.h"

#include <array>

namespace movara::line {
namespace {

struct Rate {
    std::int32_t baud;
    speed_t constant;
};

// Each guard tests only the first name of its group, so a new rate belongs under a guard that
// implies its constant exists. B0, the hang-up speed, has no entry, so neither 0 nor B0
// translates.
constexpr std::array kRates{
    Rate{50, B50}, Rate{75, B75}, Rate{110, B110}, Rate{134, B134}, Rate{150, B150}, Rate{200, B200},
    Rate{300, B300}, Rate{600, B600}, Rate{1200, B1200}, Rate{1800, B1800}, Rate{2400, B2400},
    Rate{4800, B4800}, Rate{9600, B9600}, Rate{19200, B19200}, Rate{38400, B38400},
#ifdef B57600
    Rate{57600, B57600}, Rate{115200, B115200}, Rate{230400, B230400},
#endif
#ifdef B460800
    Rate{460800, B460800}, Rate{500000, B500000}, Rate{576000, B576000}, Rate{921600, B921600},
    Rate{1000000, B1000000}, Rate{1152000, B1152000}, Rate{1500000, B1500000}, Rate{2000000, B2000000},
#endif
#ifdef B2500000
    Rate{2500000, B2500000}, Rate{3000000, B3000000}, Rate{3500000, B3500000}, Rate{4000000, B4000000},
#endif
};

} // namespace

std::optional<speed_t> SpeedOfRate(std::int32_t baud)
{
    for (const Rate& rate : kRates) {
        if (rate.baud == baud)
            return rate.constant;
    }
    return std::nullopt;
}

std::optional<std::int32_t> RateOfSpeed(speed_t speed)
{
    // Compares the constant, not the number: on Linux B9600 is not 9600.
    for (const Rate& rate : kRates) {
        if (rate.constant == speed)
            return rate.baud;
    }
    return std::nullopt;
}

} // namespace movara::line
