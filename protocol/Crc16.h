#pragma once

#include <cstddef>
#include <cstdint>

namespace movara {

// The Modbus RTU checksum. Its high byte is the first CRC byte on the wire: Modbus sends the
// low byte of the standard CRC-16/MODBUS first, and the two lookup tables already swap them.
// A count of 0 yields 0xFFFF.
std::uint16_t Crc16(const std::uint8_t* bytes, std::size_t count);

} // namespace movara
