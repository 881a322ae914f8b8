#pragma once

// Bytes as test tables write them: the one hex helper of every test and benchmark.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movara::test {

using Bytes = std::vector<std::uint8_t>;

// "01 03 0A" (blanks optional, either case) to bytes; a "~" appends the Modbus CRC of the bytes
// before it (computed by the engine, so not for tables that test the checksum). Throws
// std::invalid_argument for anything else, so a typing error in a table fails loudly.
Bytes Hex(std::string_view text);

// Upper-case bytes separated by single blanks, "01 03 0A", for readable failure messages.
std::string ToHex(const std::uint8_t* bytes, std::size_t count);
std::string ToHex(const Bytes& bytes);

// Splits "a|b|c" into its parts; an empty part is a 0-byte chunk.
std::vector<std::string> SplitChunks(std::string_view text);

} // namespace movara::test
