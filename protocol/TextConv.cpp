/*
 * Converts typed text to numbers, turns calibrations into register values and formats numbers and
 * bytes for display. Both parsers walk the text by hand and throw a ConversionError quoting the
 * whole input as soon as something does not belong. CalibrationTenths and CalibrationFits share
 * one cut to tenths, so the check and the value that travels are rounded the same way.
 */
#include "TextConv.h"

#include "LineVocabulary.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>

namespace movara {
namespace {

// Where long double is only a double (MSVC, or -mlong-double-64), the values go through the
// library's double routines: a C library built for another long double would misread them.
constexpr bool kLongDoubleIsDouble =
    std::numeric_limits<long double>::digits == std::numeric_limits<double>::digits;

[[noreturn]] void NotAnInteger(std::string_view text)
{
    throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
}

[[noreturn]] void NotAFloat(std::string_view text)
{
    throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

int HexDigitValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::int32_t TextToInt(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    std::string_view rest = text.substr(i);
    bool hex = false;
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        hex = true;
        rest.remove_prefix(2);
    } else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
        hex = true;
        rest.remove_prefix(1);
    }
    // Catches empty text, a lone sign and a bare prefix such as "$"; the loops below would take no
    // digits at all as 0.
    if (rest.empty())
        NotAnInteger(text);

    if (hex) {
        std::uint32_t pattern = 0;
        int significant = 0;
        for (char c : rest) {
            const int v = HexDigitValue(c);
            if (v < 0)
                NotAnInteger(text);
            // Leading zeros are not counted, so "$0000000012" passes while nine digits starting
            // with a non-zero one are refused before the shift could lose the top bits.
            if (significant > 0 || v != 0)
                ++significant;
            if (significant > 8)
                NotAnInteger(text);
            pattern = pattern << 4 | static_cast<std::uint32_t>(v);
        }
        // The pattern is read as signed; a sign in front negates it in 32-bit arithmetic.
        return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
    }

    std::int64_t value = 0;
    for (char c : rest) {
        if (!IsDigit(c))
            NotAnInteger(text);
        value = value * 10 + (c - '0');
        // Lets one more than the largest positive value through, so that -2147483648 can be read.
        // Checking after each digit also keeps the 64-bit total from overflowing on long input.
        if (value > 2147483648LL)
            NotAnInteger(text);
    }
    if (negative)
        value = -value;
    // Refuses 2147483648 typed without a minus sign, which the loop above let through.
    if (value > 2147483647LL)
        NotAnInteger(text);
    return static_cast<std::int32_t>(value);
}

long double TextToFloat(std::string_view text, char decimalSeparator)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && text[i] == ' ')
            ++i;
    };

    // Rewrite into the C form ("." separator) so the library parse is locale-free.
    std::string c;
    skipBlanks();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        c += text[i++];
    int digits = 0;
    while (i < n && IsDigit(text[i])) {
        c += text[i++];
        ++digits;
    }
    // Digits on one side are enough: with a comma as separator "5," and ",5" both pass, while ","
    // alone leaves the count at 0 and is refused.
    if (i < n && text[i] == decimalSeparator) {
        c += '.';
        ++i;
        while (i < n && IsDigit(text[i])) {
            c += text[i++];
            ++digits;
        }
    }
    if (digits == 0)
        NotAFloat(text);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        c += 'e';
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            c += text[i++];
        int exponentDigits = 0;
        while (i < n && IsDigit(text[i])) {
            c += text[i++];
            ++exponentDigits;
        }
        // An exponent letter must be followed by at least one digit, so "1e" and "1e+" are
        // refused.
        if (exponentDigits == 0)
            NotAFloat(text);
    }
    skipBlanks();
    if (i != n)
        NotAFloat(text);

    std::istringstream in(c);
    in.imbue(std::locale::classic());
    long double value = 0;
    if constexpr (kLongDoubleIsDouble) {
        double narrow = 0;
        in >> narrow;
        value = narrow;
    } else {
        in >> value;
    }
    // Well-formed text can still be too large to hold, such as "1e9999"; it ends in the same error
    // as a misspelt number.
    if (in.fail() || !std::isfinite(value))
        NotAFloat(text);
    return value;
}

namespace {

// x10, cut toward zero: the tenths before they are cut to 16 bits.
long double CutTenths(long double value)
{
    // Cuts rather than rounds: 12.39 gives 123 and -12.39 gives -123.
    if constexpr (kLongDoubleIsDouble)
        return std::trunc(static_cast<double>(value) * 10.0);
    else
        return std::trunc(value * 10.0L);
}

} // namespace

std::int16_t CalibrationTenths(long double value)
{
    const long double tenths = CutTenths(value);
    // 2^63 is exact in long double; anything at or beyond it cannot be held in 64 bits.
    constexpr long double limit = 9223372036854775808.0L;
    // Written as a negated range so that a NaN, which fails both comparisons, throws too. The
    // lower bound is included because -2^63 itself fits in 64 bits.
    if (!(tenths >= -limit && tenths < limit))
        throw ConversionError("Invalid floating point operation");
    // Going through the unsigned type keeps just the low 16 bits: 7000 gives 70000 tenths, which
    // travels as 70000 - 65536 = 4464.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int64_t>(tenths)));
}

bool CalibrationFits(long double value)
{
    return CalibrationTenthsFit(CutTenths(value));
}

std::string FormatTenths(std::int32_t tenths, char decimalSeparator)
{
    // Widened first because the smallest 32-bit value has no positive counterpart in 32 bits. The
    // sign is written apart from the digits, so -5 tenths shows as -0.5 although the whole part is
    // 0.
    const std::int64_t t = tenths;
    const std::uint64_t magnitude = t < 0 ? static_cast<std::uint64_t>(-t) : static_cast<std::uint64_t>(t);
    std::string out = t < 0 ? "-" : "";
    out += std::to_string(magnitude / 10);
    out += decimalSeparator;
    out += static_cast<char>('0' + magnitude % 10);
    return out;
}

std::string FormatVersion(std::int16_t version)
{
    char buffer[16];
    // The precision pads the digits and not the sign: 12 gives 0012 and -5 gives -0005.
    std::snprintf(buffer, sizeof buffer, "%.4d", static_cast<int>(version));
    return buffer;
}

std::string FormatAddress(std::uint32_t address)
{
    return std::to_string(address);
}

std::string HexGroups(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace movara
