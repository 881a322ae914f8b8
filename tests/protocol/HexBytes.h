/*
 * Converts the hex text of test tables to bytes and back, and cuts a row of several chunks at its
 * bars. A chunked row goes through SplitChunks first and then piece by piece through Hex, while
 * ToHex gives one fixed spelling that can be compared as text. Malformed hex throws, so a typing
 * error in a table can't pass as shorter data.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace movara::test {

// "01 03 0A" (blanks optional) to bytes; tables read like captured traffic.
inline std::vector<std::uint8_t> Hex(std::string_view text)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test table");
    };
    std::vector<std::uint8_t> out;
    // The first digit of a byte waiting for its second, or -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            // For "EB" this is 14 * 16 + 11 = 235.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    // A digit is left over, as in "01 0".
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in test table");
    return out;
}

// Upper-case bytes separated by single blanks, for readable failure messages.
inline std::string ToHex(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// Splits "a|b|c" into its parts; an empty part is a 0-byte chunk.
inline std::vector<std::string> SplitChunks(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        // Without a further bar the count is npos, which takes the rest of the text. "a|"
        // therefore gives "a" and an empty last part.
        parts.emplace_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos)
            return parts;
        start = bar + 1;
    }
}

} // namespace movara::test
