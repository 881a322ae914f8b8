#include "Crc16.h"

#include <array>

namespace movara {
namespace {

struct CrcTables {
    std::array<std::uint8_t, 256> high{};
    std::array<std::uint8_t, 256> low{};
};

// Built from the reflected table of polynomial 0xA001: high[i] is the low byte of T(i) and
// low[i] its high byte, which is what makes the result come out in wire order.
constexpr CrcTables MakeTables()
{
    CrcTables t;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
        t.high[i] = static_cast<std::uint8_t>(c & 0xFFu);
        t.low[i] = static_cast<std::uint8_t>(c >> 8);
    }
    return t;
}

constexpr CrcTables kTables = MakeTables();
static_assert(kTables.high[1] == 0xC1 && kTables.high[2] == 0x81 && kTables.high[3] == 0x40);
static_assert(kTables.low[1] == 0xC0 && kTables.low[2] == 0xC1 && kTables.low[4] == 0xC3);

} // namespace

std::uint16_t Crc16(const std::uint8_t* bytes, std::size_t count)
{
    std::uint8_t hi = 0xFF;
    std::uint8_t lo = 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t idx = hi ^ bytes[i];
        hi = lo ^ kTables.high[idx];
        lo = kTables.low[idx];
    }
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

} // namespace movara
