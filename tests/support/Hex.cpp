/*
 * Turns the hex text of test tables into bytes and back, and cuts chunk lists at their bars. Hex
 * walks the text one character at a time, holding the first digit of a pair until the second
 * completes the byte. Bad hex text ends in an exception, so no half-parsed table reaches a test.
 */
#include "Hex.h"

#include "Frames.h"

#include <stdexcept>

namespace movara::test {
namespace {

// Written here, not taken from the engine, so a table never leans on the code it tests.
constexpr char kDigits[] = "0123456789ABCDEF";

int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Bytes Hex(std::string_view text)
{
    Bytes out;
    // -1 means no digit is pending. Blanks leave it alone, so "0 1" still gives the byte 01.
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        // Taken only between whole bytes; after a lone digit the "~" goes on to Nibble and throws.
        if (c == '~' && high < 0) {
            const std::size_t count = out.size();
            out.resize(count + 2);
            AppendCrc(out.data(), count);
            continue;
        }
        const int digit = Nibble(c);
        if (digit < 0)
            throw std::invalid_argument("bad hex digit in test table: " + std::string(text));
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in test table: " + std::string(text));
    return out;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

std::vector<std::string> SplitChunks(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        // With no bar left, npos takes the rest, so an empty text still gives one empty part.
        parts.emplace_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos)
            return parts;
        start = bar + 1;
    }
}

} // namespace movara::test
