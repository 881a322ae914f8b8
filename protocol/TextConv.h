#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace movara {

// A typed text that does not convert. what() is the text shown to the operator.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Optional leading blanks and sign, then decimal digits that fit a signed 32-bit integer, or
// "$", "x", "X", "0x", "0X" and up to 8 significant hex digits read as a signed 32-bit
// pattern ("$FFFFFFFF" is -1). Nothing may follow. Throws "'%s' is not a valid integer value".
std::int32_t TextToInt(std::string_view text);

// Optional blanks around, optional sign, digits with the given decimal separator, optional
// exponent. Throws "'%s' is not a valid floating point value".
long double TextToFloat(std::string_view text, char decimalSeparator);

// A calibration in tenths as it travels: x10 truncated toward zero, then its low 16 bits.
// Throws "Invalid floating point operation" when the tenths leave the signed 64-bit range.
std::int16_t CalibrationTenths(long double value);

// Whether a calibration travels as itself: its tenths, cut as CalibrationTenths cuts them, fit
// the register (CalibrationTenthsFit, LineVocabulary.h). False for a NaN or an infinity.
bool CalibrationFits(long double value);

// 0..15 for a hex digit in either case, -1 for anything else.
int HexDigitValue(char c);

// Display forms.
std::string FormatTenths(std::int32_t tenths, char decimalSeparator); // "%0.1f" of tenths / 10
std::string FormatVersion(std::int16_t version);                      // "%0.4d": at least four digits, sign before them
std::string FormatAddress(std::uint32_t address);                     // plain decimal

// " %.2x" per byte, upper case: " 01 03 0A". The log puts "TX:" or "RX:" before it.
std::string HexGroups(const std::uint8_t* bytes, std::size_t count);

} // namespace movara
