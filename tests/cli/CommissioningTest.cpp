// The choices and the arithmetic of scan, write --verify and calibrate, without a port.

#include "Commissioning.h"

#include <gtest/gtest.h>

namespace movara::cli::test {
namespace {

// Takes any row type with a name field, so one lambda serves the three parameterized suites below.
// GoogleTest needs these names to be unique within a suite and made of letters and digits, so keep
// blanks and dashes out of them.
auto RowName = [](const auto& info) { return std::string(info.param.name); };

// Keeps the input order, so comparing the texts checks the ranking as well as the settings, and a
// failure prints readable lines.
std::vector<std::string> Described(const std::vector<LineSetting>& settings)
{
    std::vector<std::string> texts;
    for (const LineSetting& s : settings)
        texts.push_back(Describe(s));
    return texts;
}

TEST(SweepOrder, MostLikelyFirst)
{
    // Parity is the outer loop and rate the inner one: all five rates are tried with N before E is
    // tried at all, and O comes last.
    EXPECT_EQ(Described(SweepOrder(ParseBaudList("all"), ParseParityList("all"))),
              (std::vector<std::string>{
                  "9600 N 8 1", "19200 N 8 1", "4800 N 8 1", "2400 N 8 1", "1200 N 8 1",
                  "9600 E 8 1", "19200 E 8 1", "4800 E 8 1", "2400 E 8 1", "1200 E 8 1",
                  "9600 O 8 1", "19200 O 8 1", "4800 O 8 1", "2400 O 8 1", "1200 O 8 1"}));
    // A subset keeps the same ranks whatever order it was typed in.
    EXPECT_EQ(Described(SweepOrder(ParseBaudList("1200,9600"), ParseParityList("o,N"))),
              (std::vector<std::string>{"9600 N 8 1", "1200 N 8 1", "9600 O 8 1", "1200 O 8 1"}));
}

TEST(ListOptions, ParsedIntoIndexes)
{
    EXPECT_EQ(ParseBaudList("19200,1200"), (std::vector<int>{0, 4}));
    // Indexes follow the N, O, E order of the error message, so E is 2 although the sweep tries it
    // second.
    EXPECT_EQ(ParseParityList("E"), (std::vector<int>{2}));
    EXPECT_EQ(ParseAddressList("1,5,9-12"), (std::vector<std::uint8_t>{1, 5, 9, 10, 11, 12}));
    // Addresses keep the order they were typed in, with ranges expanded in place and both ends
    // included. $F7 is hexadecimal for 247.
    EXPECT_EQ(ParseAddressList("3,1-2,$F7"), (std::vector<std::uint8_t>{3, 1, 2, 247}));
    EXPECT_EQ(ParseAddressList("1-247").size(), 247u);
}

struct BadList {
    const char* name;
    // ParseAddressList returns bytes rather than ints, so it does not fit this pointer type and
    // needs the null marker.
    std::vector<int> (*parse)(std::string_view); // nullptr: the address list
    const char* text;
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// row type.
void PrintTo(const BadList& row, std::ostream* os) { *os << row.name; } // short test names
class ListRefused : public ::testing::TestWithParam<BadList> {};

TEST_P(ListRefused, WithOneLineReason)
{
    const BadList& c = GetParam();
    try {
        if (c.parse != nullptr)
            c.parse(c.text);
        else
            ParseAddressList(c.text);
        // Reached only when the parser returned normally. An exception of another type is not
        // caught here and fails the test through GoogleTest.
        FAIL() << "accepted " << c.text;
    } catch (const UsageError& e) {
        // The whole message is compared, so rewording an error means updating its row.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// The address rows separate similar mistakes: 248 is a byte value but no device address, while -1
// is not even a byte. In 3,1-3 the repeated 3 shows up only once the range is expanded. An empty
// address item quotes the whole list, whereas an empty parity item quotes just itself.
INSTANTIATE_TEST_SUITE_P(Lists, ListRefused, ::testing::Values(
    BadList{"BaudNotInList", ParseBaudList, "9600,9601", "--baud: '9601' is not one of 1200, 2400, 4800, 9600 or 19200"},
    BadList{"BaudEmpty", ParseBaudList, "", "--baud: '' is not one of 1200, 2400, 4800, 9600 or 19200"},
    BadList{"BaudTwice", ParseBaudList, "19200,1200,19200", "--baud: '19200' is given twice"},
    BadList{"ParityWord", ParseParityList, "NE", "--parity: 'NE' is not one of N, O or E"},
    BadList{"ParityEmptyItem", ParseParityList, "N,", "--parity: '' is not one of N, O or E"},
    BadList{"AddressZero", nullptr, "0-3",
            "--address: '0-3' holds 0, which is the broadcast address, to which no device replies: use 1..247"},
    BadList{"Address248", nullptr, "1,248", "--address: '248' is outside 1..247"},
    BadList{"AddressNegative", nullptr, "-1", "--address: '-1' is not an address (0..255)"},
    BadList{"AddressBackwards", nullptr, "9-3", "--address: '9-3' runs backwards"},
    BadList{"AddressTwice", nullptr, "3,1-3", "--address: '3' is given twice"},
    BadList{"AddressEmptyItem", nullptr, "1,,2", "--address: '1,,2' is not a list of addresses such as 1,5,9-12"},
    BadList{"AddressWord", nullptr, "all", "--address: 'all' is not a list of addresses such as 1,5,9-12"}),
    RowName);

struct WaitCase {
    const char* name;
    // The rate is in baud, not an index; request and reply are frame lengths in bytes, and the
    // last two are milliseconds.
    int baud, request, reply, turnaround, waitMs;
};
void PrintTo(const WaitCase& row, std::ostream* os) { *os << row.name; } // short test names
class AttemptWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AttemptWait, WireTimeOfBothFramesPlusTurnaround)
{
    const WaitCase& c = GetParam();
    // The wire time is rounded up to a whole millisecond before the turnaround is added. At 4800,
    // 15 characters take 34.375 ms, which counts as 35 and gives 135; rounding to nearest would
    // cut the wait short.
    EXPECT_EQ(AttemptWaitMs(c.baud, c.request, c.reply, c.turnaround), c.waitMs);
}

// 11 bits a character: 15 characters at 9600 are 17.19 ms, at 1200 137.5 ms.
INSTANTIATE_TEST_SUITE_P(Rates, AttemptWait, ::testing::Values(
    WaitCase{"Find1200", 1200, 8, 7, 100, 238},
    WaitCase{"Find2400", 2400, 8, 7, 100, 169},
    WaitCase{"Find4800", 4800, 8, 7, 100, 135},
    WaitCase{"Find9600", 9600, 8, 7, 100, 118},
    WaitCase{"Find19200", 19200, 8, 7, 100, 109},
    WaitCase{"Settings9600", 9600, 8, 17, 100, 129},
    WaitCase{"NoAllowance", 9600, 8, 7, 0, 18}),
    RowName);

TEST(WrittenVersusRead, OneLinePerDifferingField)
{
    // Calibrations are held in tenths, so 15 is reported as 1.5.
    DeviceSettings written{2, 4, 1, 15, -20, 0};
    DeviceSettings read = written;
    read.version = 105; // never written, never compared
    EXPECT_TRUE(WrittenVersusRead(written, read).empty());
    // Changed before the address on purpose of order: the report still lists address first,
    // following the fields and not the edits.
    read.temperatureCalibration = 10;
    read.address = 1;
    EXPECT_EQ(WrittenVersusRead(written, read),
              (std::vector<std::string>{"address: wrote 2, read 1", "temperature-calibration: wrote 1.5, read 1.0"}));
}

TEST(ReadingStats, MeanAndSpreadInTenths)
{
    const ReadingStats s = StatsOf({230, 233, 231, 232});
    // The sum 926 over 4 readings is 231.5, so the mean keeps a fraction that the readings
    // themselves lack.
    EXPECT_DOUBLE_EQ(s.mean, 231.5);
    EXPECT_EQ(s.spread, 3);
    // The limit is in whole units while the spread is in tenths, so 3 meets 0.3 exactly.
    EXPECT_TRUE(SteadyEnough(s, 0.3)); // a spread equal to the limit is still steady
    EXPECT_FALSE(SteadyEnough(s, 0.2));
    EXPECT_FALSE(SteadyEnough(StatsOf({230, 234}), 0.3));
    EXPECT_TRUE(SteadyEnough(StatsOf({-5, -5}), 0));
    // Two decimals are needed to show a mean that falls between tenths.
    EXPECT_EQ(FormatMean(231.5), "23.15");
}

struct CalibrationCase {
    const char* name;
    std::int16_t oldTenths;
    double meanTenths;
    double reference;
    // Empty when the result does not fit a signed 16-bit value.
    std::optional<std::int16_t> expected;
};
void PrintTo(const CalibrationCase& row, std::ostream* os) { *os << row.name; } // short test names
class Calibration : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(Calibration, OldPlusReferenceMinusMeanToATenth)
{
    const CalibrationCase& c = GetParam();
    // The reference is scaled to tenths first: for Raise, 0 + 250 - 234.6 is 15.4, which rounds to
    // 15.
    EXPECT_EQ(NewCalibration(c.oldTenths, c.meanTenths, c.reference), c.expected);
}

// The range is checked on the result, not on the inputs: 32760 + 300 - 200 is 32860 and is
// refused, while 32767 with no correction is kept. The two half rows pin rounding away from zero,
// 0.5 to 1 and -0.5 to -1.
INSTANTIATE_TEST_SUITE_P(Cases, Calibration, ::testing::Values(
    CalibrationCase{"Raise", 0, 234.6, 25.0, 15},
    CalibrationCase{"LowerToZero", 5, 240.0, 23.5, 0},
    CalibrationCase{"Negative", -10, 250.0, 23.0, -30},
    CalibrationCase{"HalfUpAwayFromZero", 0, 234.5, 23.5, 1},
    CalibrationCase{"HalfDownAwayFromZero", 0, 235.5, 23.5, -1},
    CalibrationCase{"ReferenceWithHundredths", 0, 213.0, 21.37, 1},
    CalibrationCase{"TopOfRange", 32767, 200.0, 20.0, 32767},
    CalibrationCase{"AboveRange", 32760, 200.0, 30.0, std::nullopt},
    CalibrationCase{"BelowRange", -32768, 200.0, 19.9, std::nullopt}),
    RowName);

TEST(Calibration, WithinATenthOfTheReference)
{
    // The mean is in tenths and the reference in whole units, so 25.0 stands for 250 and a
    // difference of exactly one tenth passes on either side.
    EXPECT_TRUE(WithinATenth(251.0, 25.0));
    EXPECT_TRUE(WithinATenth(249.0, 25.0));
    EXPECT_FALSE(WithinATenth(251.1, 25.0));
    EXPECT_TRUE(WithinATenth(-201.0, -20.0));
}

} // namespace
} // namespace movara::cli::test
