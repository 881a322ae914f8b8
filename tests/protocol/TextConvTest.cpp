/*
 * Checks the conversions between typed or displayed text and numbers: integers in decimal and hex,
 * decimals with a chosen separator, calibration values as sixteen-bit tenths, and the display and
 * log formats. Most checks are table driven, with valid and rejected texts in separate tables.
 * Rejected text must raise the conversion error with the exact message an operator would read. The
 * calibration tests chain two steps, first text to long double and then long double to tenths, so
 * rounding in either one shows.
 */
#include "Hex.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

namespace movara {
namespace {

// Row names are derived from the row's index: the texts themselves hold characters that
// test names may not.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    // The index keeps names unique where the texts collapse to the same characters: " ", "+" and
    // "-" all become "_". "$FF" at index 12 gives "Row12__FF", and an empty text still leaves a
    // valid name.
    std::string name = "Row" + std::to_string(info.index) + "_";
    // The cast below matters because isalnum is undefined for negative char values.
    for (const char c : std::string(info.param.text))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

struct IntCase {
    const char* text;
    std::int32_t value;
};

class IntegerText : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntegerText, Converts)
{
    EXPECT_EQ(TextToInt(GetParam().text), GetParam().value);
}

// Decimal text must fit a signed 32-bit value, while hex may use all 32 bits and is then read as
// two's complement: $80000000 is INT32_MIN and $FFFFFFFF is -1. A sign goes before the hex prefix,
// as in "-$10".
INSTANTIATE_TEST_SUITE_P(
    Valid, IntegerText,
    ::testing::Values(IntCase{"0", 0}, IntCase{"1", 1}, IntCase{"257", 257}, IntCase{"70000", 70000},
                      IntCase{"   42", 42}, IntCase{"+7", 7}, IntCase{"-1", -1}, IntCase{" -12", -12},
                      IntCase{"010", 10}, // a leading zero is not octal
                      IntCase{"0000000000000000000123", 123},
                      IntCase{"2147483647", 2147483647}, IntCase{"-2147483648", INT32_MIN},
                      IntCase{"$FF", 255}, IntCase{"$ff", 255}, IntCase{"x10", 16}, IntCase{"X10", 16},
                      IntCase{"0x10", 16}, IntCase{"0X1f", 31}, IntCase{"-$10", -16}, IntCase{" +0x10", 16},
                      IntCase{"$7FFFFFFF", 2147483647}, IntCase{"$80000000", INT32_MIN},
                      IntCase{"$FFFFFFFF", -1}, IntCase{"0xFFFFFFFE", -2},
                      IntCase{"$00000000FFFFFFFF", -1}, // leading zeros are not significant
                      IntCase{"$0", 0}),
    RowName<IntCase>);

struct BadText {
    const char* text;
};

class IntegerTextRejected : public ::testing::TestWithParam<BadText> {};

// FAIL leaves the test when nothing is thrown. An exception of another type is not caught here and
// fails the test as well.
TEST_P(IntegerTextRejected, WithTheOperatorsText)
{
    const std::string text = GetParam().text;
    try {
        TextToInt(text);
        FAIL() << "converted '" << text << "'";
    } catch (const ConversionError& e) {
        // The message quotes the text as typed, blanks included, so " " must appear as ' ' and not
        // trimmed.
        EXPECT_STREQ(e.what(), ("'" + text + "' is not a valid integer value").c_str());
    }
}

// Leading blanks are allowed for integers, but trailing blanks, a tab, and a blank after the sign
// or prefix are not. The numeric limits are missed by one on each side: 2147483648, -2147483649
// and $100000000.
INSTANTIATE_TEST_SUITE_P(
    Invalid, IntegerTextRejected,
    ::testing::Values(BadText{""}, BadText{" "}, BadText{"+"}, BadText{"-"}, BadText{"12 "}, BadText{"1 2"},
                      BadText{"abc"}, BadText{"12a"}, BadText{"1.0"}, BadText{"1e3"}, BadText{"\t1"},
                      BadText{"--1"}, BadText{"+-1"}, BadText{"- 1"}, BadText{"2147483648"},
                      BadText{"-2147483649"}, BadText{"99999999999999999999"}, BadText{"$"}, BadText{"x"},
                      BadText{"0x"}, BadText{"-$"}, BadText{"$G"}, BadText{"$ FF"}, BadText{"$-1"},
                      BadText{"0x-1"}, BadText{"$FF "}, BadText{"$100000000"}, BadText{"0b1"},
                      BadText{"$$1"}, BadText{"0xx1"}),
    RowName<BadText>);

struct FloatCase {
    const char* text;
    char separator;
    long double value;
};

class DecimalText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(DecimalText, Converts)
{
    // An exact comparison, with no tolerance: the text must give the same long double as the
    // compiler's literal. Going through double on the way would change values such as 0.15 where
    // long double is wider.
    EXPECT_EQ(TextToFloat(GetParam().text, GetParam().separator), GetParam().value);
}

// Unlike integers, decimals may have trailing blanks. A digit is needed on only one side of the
// separator, so "5." and ".5" both pass. An exponent too small to represent, 1e-5000, becomes
// zero.
INSTANTIATE_TEST_SUITE_P(
    Valid, DecimalText,
    ::testing::Values(FloatCase{"1.5", '.', 1.5L}, FloatCase{"-2.0", '.', -2.0L}, FloatCase{"-0.05", '.', -0.05L},
                      FloatCase{"  3.25  ", '.', 3.25L}, FloatCase{"+4", '.', 4.0L}, FloatCase{"7", '.', 7.0L},
                      FloatCase{"5.", '.', 5.0L}, FloatCase{".5", '.', 0.5L}, FloatCase{"-.5", '.', -0.5L},
                      FloatCase{"1e2", '.', 100.0L}, FloatCase{"1.5E-1", '.', 0.15L},
                      FloatCase{"2e+1", '.', 20.0L}, FloatCase{"1e-5000", '.', 0.0L},
                      FloatCase{"1,5", ',', 1.5L}, FloatCase{" -2,25e1 ", ',', -22.5L}),
    RowName<FloatCase>);

struct BadFloatCase {
    const char* text;
    char separator;
};

class DecimalTextRejected : public ::testing::TestWithParam<BadFloatCase> {};

TEST_P(DecimalTextRejected, WithTheOperatorsText)
{
    const std::string text = GetParam().text;
    try {
        TextToFloat(text, GetParam().separator);
        FAIL() << "converted '" << text << "'";
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), ("'" + text + "' is not a valid floating point value").c_str());
    }
}

// Hex, "inf" and "nan" are refused although the C library's own parser takes them. Overflow is an
// error where underflow is not: 1e5000 is rejected. With ',' as separator, '.' is just a wrong
// character.
INSTANTIATE_TEST_SUITE_P(
    Invalid, DecimalTextRejected,
    ::testing::Values(BadFloatCase{"", '.'}, BadFloatCase{"   ", '.'}, BadFloatCase{"-", '.'},
                      BadFloatCase{".", '.'}, BadFloatCase{"1e", '.'}, BadFloatCase{"1e+", '.'},
                      BadFloatCase{"e5", '.'}, BadFloatCase{"abc", '.'}, BadFloatCase{"1.5x", '.'},
                      BadFloatCase{"1.5.2", '.'}, BadFloatCase{"1 5", '.'}, BadFloatCase{"- 1", '.'},
                      BadFloatCase{"0x10", '.'}, BadFloatCase{"$10", '.'}, BadFloatCase{"inf", '.'},
                      BadFloatCase{"nan", '.'}, BadFloatCase{"1e5000", '.'},
                      BadFloatCase{"1,5", '.'}, // only the caller's separator counts
                      BadFloatCase{"1.5", ','}, BadFloatCase{"1,5,", ','}),
    RowName<BadFloatCase>);

struct TenthsCase {
    const char* text;
    std::int16_t tenths;
};

class Calibration : public ::testing::TestWithParam<TenthsCase> {};

TEST_P(Calibration, IsTenthsTruncatedTowardZeroInSixteenBits)
{
    EXPECT_EQ(CalibrationTenths(TextToFloat(GetParam().text, '.')), GetParam().tenths);
}

// Out-of-range tenths wrap instead of failing: 3276.8 is 32768 tenths, whose low 16 bits read as
// -32768, and -3276.9 is -32769, which reads as 32767. The last row still fits 64 bits, and
// 1234500000000000000 leaves 16384 modulo 65536.
INSTANTIATE_TEST_SUITE_P(
    Values, Calibration,
    ::testing::Values(TenthsCase{"1.5", 15}, TenthsCase{"-2.0", -20}, TenthsCase{"-0.05", 0},
                      TenthsCase{"0.05", 0}, TenthsCase{"0.19", 1}, TenthsCase{"-0.19", -1},
                      TenthsCase{"0.3", 3}, TenthsCase{"2.3", 23}, TenthsCase{"-99.9", -999},
                      TenthsCase{"3276.7", 32767}, TenthsCase{"3276.8", -32768}, // low 16 bits
                      TenthsCase{"6553.6", 0}, TenthsCase{"-3276.9", 32767},
                      TenthsCase{"123450000000000000", 16384}),
    RowName<TenthsCase>);

TEST(Calibration, EveryOneDecimalValueOfTheRegisterSurvives)
{
    // Typed values with one decimal must travel as exactly their tenths, not one below.
    for (int tenths = -32768; tenths <= 32767; ++tenths) {
        // The sign is put in front separately, since -5 / 10 is 0 and would lose it; -5 must
        // become "-0.5".
        const int magnitude = tenths < 0 ? -tenths : tenths;
        const std::string text = (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." +
                                 std::to_string(magnitude % 10);
        ASSERT_EQ(CalibrationTenths(TextToFloat(text, '.')), tenths) << text;
    }
}

TEST(Calibration, TenthsBeyondSixtyFourBitsAreAnInvalidOperation)
{
    // The limit applies after scaling: 1e18 times ten is above the signed 64-bit maximum of about
    // 9.22e18. Infinity and NaN have no integer value at all, yet must end in the same error.
    for (const long double value : {1e18L, -1e18L, 1e300L, std::numeric_limits<long double>::infinity(),
                                    -std::numeric_limits<long double>::infinity(),
                                    std::numeric_limits<long double>::quiet_NaN()}) {
        try {
            CalibrationTenths(value);
            FAIL() << "scaled " << value;
        } catch (const ConversionError& e) {
            EXPECT_STREQ(e.what(), "Invalid floating point operation");
        }
    }
}

TEST(Calibration, SixtyFourBitLimitIsExact)
{
    // With the 64-bit mantissa of x86 long double the tenths at the limit are exact.
    if constexpr (std::numeric_limits<long double>::digits >= 64) {
        // The tenths are 9223372036854775807, the largest 64-bit value, with all low 16 bits set,
        // hence -1. The negative limit on the next line has them all clear, hence 0. One tenth
        // further on either side must throw.
        EXPECT_EQ(CalibrationTenths(TextToFloat("922337203685477580.7", '.')), -1);
        EXPECT_EQ(CalibrationTenths(TextToFloat("-922337203685477580.8", '.')), 0);
        EXPECT_THROW(CalibrationTenths(TextToFloat("922337203685477580.8", '.')), ConversionError);
        EXPECT_THROW(CalibrationTenths(TextToFloat("-922337203685477580.9", '.')), ConversionError);
    } else {
        // A narrower long double cannot hold single tenths near the limit, so values clearly
        // inside and outside are used: 9.0e18 fits and its low 16 bits are zero, 9.3e18 does not
        // fit.
        EXPECT_EQ(CalibrationTenths(9.0e17L), 0);
        EXPECT_THROW(CalibrationTenths(9.3e17L), ConversionError);
    }
}

struct TenthsText {
    std::int32_t tenths;
    char separator;
    const char* text;
};

class TenthsDisplay : public ::testing::TestWithParam<TenthsText> {};

TEST_P(TenthsDisplay, HasOneDecimal)
{
    EXPECT_EQ(FormatTenths(GetParam().tenths, GetParam().separator), GetParam().text);
}

// -5 keeps its sign although its whole part is 0. 65486 prints as 6548.6: the formatter takes the
// full 32-bit value and does not reread the low sixteen bits as -50.
INSTANTIATE_TEST_SUITE_P(
    Values, TenthsDisplay,
    ::testing::Values(TenthsText{235, '.', "23.5"}, TenthsText{560, '.', "56.0"}, TenthsText{-50, '.', "-5.0"},
                      TenthsText{65486, '.', "6548.6"}, TenthsText{-5, '.', "-0.5"}, TenthsText{0, '.', "0.0"},
                      TenthsText{5, ',', "0,5"}, TenthsText{-10, '.', "-1.0"},
                      TenthsText{-32768, '.', "-3276.8"}, TenthsText{32767, ',', "3276,7"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(Display, VersionHasAtLeastFourDigitsWithTheSignInFront)
{
    EXPECT_EQ(FormatVersion(105), "0105");
    EXPECT_EQ(FormatVersion(0), "0000");
    // The padding counts digits only; the sign comes on top of the four.
    EXPECT_EQ(FormatVersion(-1), "-0001");
    EXPECT_EQ(FormatVersion(9999), "9999");
    EXPECT_EQ(FormatVersion(12345), "12345");
    EXPECT_EQ(FormatVersion(-32768), "-32768");
}

TEST(Display, AddressIsPlainDecimal)
{
    EXPECT_EQ(FormatAddress(0), "0");
    EXPECT_EQ(FormatAddress(1), "1");
    EXPECT_EQ(FormatAddress(65535), "65535");
}

TEST(Display, LogBytesAreBlankAndTwoUpperCaseDigitsEach)
{
    // The lower-case "ff" in the input shows that the upper case in the result comes from the
    // formatter.
    const auto bytes = test::Hex("01 03 0A EB ff 00");
    EXPECT_EQ(HexGroups(bytes.data(), bytes.size()), " 01 03 0A EB FF 00");
    EXPECT_EQ(HexGroups(bytes.data(), 1), " 01");
    // With no bytes there is no leading blank either.
    EXPECT_EQ(HexGroups(bytes.data(), 0), "");
}

} // namespace
} // namespace movara
