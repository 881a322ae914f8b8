/*
 * Checks how text naming devices, baud rates and parities on a line is turned into numbers or
 * refused, and how long characters and silences last at a given rate. Addresses, picks and times
 * are tables: a suite instantiation hands each row to one parameterised body, which calls the
 * function and compares the result or the refusal. Address refusals are compared word for word, so
 * rewording a message breaks its row. Rates and parities are checked from index to value and back,
 * then as text.
 */
#include "LineVocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movara {
namespace {

using Addresses = std::vector<std::uint8_t>;

// The three sets widen step by step: 1..247, then 255 as well, then 0 as well. The same text can
// therefore pass under one and fail under another: 255 is accepted with kReadable and refused with
// kDevices.
constexpr Allowed kDevices = Allowed::Devices;
constexpr Allowed kReadable = Allowed::Devices | Allowed::Find;
constexpr Allowed kEvery = Allowed::Broadcast | Allowed::Devices | Allowed::Find;

struct AddressCase {
    const char* name;
    const char* text;
    Allowed allowed;
    // Ranges are spread out and the order of the text is kept, since comparing vectors is
    // sensitive to order.
    Addresses expected;
};

class AddressLists : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressLists, InTheOrderGiven)
{
    EXPECT_EQ(ParseAddresses(GetParam().text, GetParam().allowed), GetParam().expected);
}

// Row names become part of the test names, so they must differ within a suite and hold letters,
// digits or underscores. HexForms covers three spellings of base 16: $F7, 0x10 and x0A give 247,
// 16 and 10. OrderKept shows that nothing is sorted: 12,3,1-2 becomes 12, 3, 1, 2.
INSTANTIATE_TEST_SUITE_P(Lists, AddressLists, ::testing::Values(
    AddressCase{"One", "5", kDevices, {5}},
    AddressCase{"ListWithRange", "1,5,9-12", kDevices, {1, 5, 9, 10, 11, 12}},
    AddressCase{"OrderKept", "12,3,1-2", kDevices, {12, 3, 1, 2}},
    AddressCase{"HexForms", "$F7,0x10,x0A", kDevices, {247, 16, 10}},
    AddressCase{"HexRange", "$F5-$F7", kDevices, {245, 246, 247}},
    AddressCase{"RangeOfOne", "7-7", kDevices, {7}},
    AddressCase{"EveryDevice", "1-247", kDevices, [] {
        // The lambda is called on the spot, so the row holds the finished list with both ends, 1
        // and 247, included.
        Addresses all;
        for (int a = 1; a <= 247; ++a)
            all.push_back(static_cast<std::uint8_t>(a));
        return all;
    }()},
    AddressCase{"FindWhereAllowed", "255", kReadable, {255}},
    AddressCase{"BroadcastWhereAllowed", "0,1", kEvery, {0, 1}}),
    [](const auto& i) { return std::string(i.param.name); });

struct RefusedCase {
    const char* name;
    const char* text;
    Allowed allowed;
    const char* message;
};

class RefusedAddresses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAddresses, SayWhy)
{
    try {
        ParseAddresses(GetParam().text, GetParam().allowed);
        // Reached if nothing was thrown: FAIL records the failure and returns from the test body.
        // An exception of another type passes the catch by and is reported by gtest as a failure
        // too.
        FAIL() << "accepted";
    } catch (const VocabularyError& e) {
        // Compares characters; EXPECT_EQ on two char pointers would compare where they point.
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Values are compared after parsing, so 16 and $10 clash and are reported in decimal. A range is
// reported by the first value that breaks a rule: 1-5,4-6 names 4, and 240-255 names 248 although
// 255 itself is allowed there. The end of a message follows the allowed set, adding "or 255
// (find)" for kReadable. 256 is refused even with kEvery, as it lies beyond one byte.
INSTANTIATE_TEST_SUITE_P(Lists, RefusedAddresses, ::testing::Values(
    RefusedCase{"Repeated", "1,1", kDevices, "'1' is given twice"},
    RefusedCase{"RepeatedThroughRanges", "1-5,4-6", kDevices, "'4' is given twice"},
    RefusedCase{"RepeatedHexAndDecimal", "16,$10", kDevices, "'16' is given twice"},
    RefusedCase{"Broadcast", "0", kReadable,
                "'0' is the broadcast address, to which no device replies: use 1..247 or 255 (find)"},
    RefusedCase{"BroadcastInARange", "0-3", kDevices,
                "'0-3' holds 0, which is the broadcast address, to which no device replies: use 1..247"},
    RefusedCase{"Find", "255", kDevices,
                "'255' is the find address, to which every device on the line replies: use 1..247"},
    RefusedCase{"Reserved", "1,248", kReadable, "'248' is outside 1..247 or 255 (find)"},
    RefusedCase{"RangeOverReserved", "240-255", kReadable, "'240-255' holds 248, which is outside 1..247 or 255 (find)"},
    RefusedCase{"Byte", "256", kEvery, "'256' is not an address (0..255)"},
    RefusedCase{"Negative", "-1", kDevices, "'-1' is not an address (0..255)"},
    RefusedCase{"Backwards", "9-3", kDevices, "'9-3' runs backwards"},
    RefusedCase{"EmptyItem", "1,,2", kDevices, "'1,,2' is not a list of addresses such as 1,5,9-12"},
    RefusedCase{"Empty", "", kDevices, "'' is not a list of addresses such as 1,5,9-12"},
    RefusedCase{"OpenRange", "3-", kDevices, "'3-' is not a list of addresses such as 1,5,9-12"},
    RefusedCase{"Word", "all", kDevices, "'all' is not a list of addresses such as 1,5,9-12"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(SingleAddress, TakesOneAndStatesTheSet)
{
    EXPECT_EQ(ParseAddress("$F7", kDevices), 247);
    EXPECT_EQ(ParseAddress("255", kReadable), 255);
    EXPECT_EQ(ParseAddress("0", kEvery), 0);
    EXPECT_THROW(ParseAddress("0", kReadable), VocabularyError);
    // Lists and ranges are refused here even though 1 and 2 are both allowed on their own: the
    // text must hold a single address.
    EXPECT_THROW(ParseAddress("1,2", kDevices), VocabularyError);
    EXPECT_THROW(ParseAddress("1-2", kDevices), VocabularyError);
    EXPECT_EQ(DescribeAllowed(kEvery), "0 (broadcast), 1..247 or 255 (find)");
    EXPECT_TRUE(IsAllowed(247, kDevices));
    EXPECT_FALSE(IsAllowed(248, kReadable));
    // The number must be checked before it is narrowed to a byte: -1 would turn into 255 and 256
    // into 0, both of which kEvery allows.
    EXPECT_FALSE(IsAllowed(-1, kEvery));
    EXPECT_FALSE(IsAllowed(256, kEvery));
}

TEST(Rates, ToAndFromTheirIndex)
{
    // The position in this array is the index under test. The loop runs to kBaudRateCount, so a
    // rate added to the list needs its entry here, or the loop reads past the end.
    const int rates[] = {1200, 2400, 4800, 9600, 19200};
    for (int i = 0; i < kBaudRateCount; ++i) {
        EXPECT_EQ(BaudRateOf(i), rates[i]);
        EXPECT_EQ(BaudIndexOf(rates[i]), i);
        EXPECT_EQ(ParseBaudIndex(std::to_string(rates[i])), i);
    }
    // An unknown rate gives an empty optional, whereas a bad index throws std::out_of_range and
    // bad text throws VocabularyError.
    EXPECT_EQ(BaudIndexOf(38400), std::nullopt);
    EXPECT_THROW(BaudRateOf(5), std::out_of_range);
    EXPECT_THROW(BaudRateOf(-1), std::out_of_range);
    // The text must match a listed rate exactly. A lenient number parser would read "09600", "9600
    // " and "0x2580" all as 9600.
    for (const char* bad : {"300", "09600", "9600 ", "", "0x2580"})
        EXPECT_THROW(ParseBaudIndex(bad), VocabularyError) << bad;
}

TEST(Parities, ToAndFromTheirIndex)
{
    const char letters[] = {'N', 'O', 'E'};
    for (int i = 0; i < kParityCount; ++i) {
        EXPECT_EQ(ParityLetterOf(i), letters[i]);
        // Stops the test before the next line dereferences an empty optional.
        ASSERT_TRUE(ParityOfIndex(i));
        EXPECT_EQ(IndexOf(*ParityOfIndex(i)), i);
        EXPECT_EQ(ParseParityIndex(std::string(1, letters[i])), i);
        // Adding 32 gives the lower-case letter in ASCII: 'N' is 78 and 'n' is 110. Both cases
        // must lead to the same index.
        EXPECT_EQ(ParseParityIndex(std::string(1, static_cast<char>(letters[i] + 32))), i);
    }
    EXPECT_EQ(ParityOfIndex(-1), std::nullopt);
    EXPECT_EQ(ParityOfIndex(3), std::nullopt);
    EXPECT_THROW(ParityLetterOf(3), std::out_of_range);
    try {
        ParseParityIndex("X");
        FAIL();
    } catch (const VocabularyError& e) {
        EXPECT_STREQ(e.what(), "'X' is not one of N, O or E");
    }
    // "0" is the index of a parity, not its letter, and is refused like the longer texts.
    for (const char* bad : {"", "NO", "n 8 1", "0"})
        EXPECT_THROW(ParseParityIndex(bad), VocabularyError) << bad;
}

struct PickCase {
    const char* name;
    const char* text;
    // Selects the parser: true for ParseBaudPick, false for ParseParityPick.
    bool baud;
    std::vector<int> expected; // empty: refused
};

class Picks : public ::testing::TestWithParam<PickCase> {};

TEST_P(Picks, FromTheListOrAll)
{
    const PickCase& c = GetParam();
    // Wrapped in a lambda so that parsing happens inside the EXPECT macros, where a throw can be
    // caught and judged.
    const auto pick = [&c] { return c.baud ? ParseBaudPick(c.text) : ParseParityPick(c.text); };
    if (c.expected.empty())
        EXPECT_THROW(pick(), VocabularyError);
    else
        EXPECT_EQ(pick(), c.expected);
}

// A pick comes back in the order of the known list, unlike addresses, which keep the order of the
// text: "19200,1200" gives 0, 4. Duplicates are judged by index, so "E,e" is refused, and "all"
// must stand alone.
INSTANTIATE_TEST_SUITE_P(Lists, Picks, ::testing::Values(
    PickCase{"AllRates", "all", true, {0, 1, 2, 3, 4}},
    PickCase{"RatesInTheListsOrder", "19200,1200", true, {0, 4}},
    PickCase{"RateTwice", "9600,9600", true, {}},
    PickCase{"RateUnknown", "9600,300", true, {}},
    PickCase{"AllWithOthers", "all,9600", true, {}},
    PickCase{"AllParities", "all", false, {0, 1, 2}},
    PickCase{"ParitiesEitherCase", "e,N", false, {0, 2}},
    PickCase{"ParityTwiceInTwoCases", "E,e", false, {}},
    PickCase{"ParityEmptyItem", "N,", false, {}}),
    [](const auto& i) { return std::string(i.param.name); });

struct TimeCase {
    const char* name;
    int baud;
    Parity parity;
    std::int64_t characterNs; // one character of the parity's framing
    std::int64_t silenceNs;   // 3.5 characters of 11 bits
};

class LineTimes : public ::testing::TestWithParam<TimeCase> {};

// Worked by hand: 10 or 11 bits, and 38.5 bits, over the rate, each rounded up to the ns.
TEST_P(LineTimes, RoundedUpToTheNanosecond)
{
    // The silence is asked for without a parity, so it is the same for 9600 N and 9600 E, while
    // the character grows from 10 to 11 bits.
    const TimeCase& c = GetParam();
    EXPECT_EQ(CharactersNs(1, CharacterBits(c.parity), c.baud), c.characterNs);
    EXPECT_EQ(SilenceNs(c.baud), c.silenceNs);
}

// For example, 10 bits at 1200 last 8,333,333.3 ns and become 8'333'334. Rounding to nearest would
// give 8'333'333, so the rows tell the two apart. A rate of 0 is reckoned as 9600, and 38400 is
// computed although BaudIndexOf does not know it.
INSTANTIATE_TEST_SUITE_P(Rates, LineTimes, ::testing::Values(
    TimeCase{"At1200N", 1200, Parity::None, 8'333'334, 32'083'334},
    TimeCase{"At2400O", 2400, Parity::Odd, 4'583'334, 16'041'667},
    TimeCase{"At9600N", 9600, Parity::None, 1'041'667, 4'010'417},
    TimeCase{"At9600E", 9600, Parity::Even, 1'145'834, 4'010'417},
    TimeCase{"At19200N", 19200, Parity::None, 520'834, 2'005'209},
    TimeCase{"At38400OutsideTheList", 38400, Parity::None, 260'417, 1'002'605},
    TimeCase{"RateNotSetIsTheFactoryRate", 0, Parity::None, 1'041'667, 4'010'417}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LineTimes, WholeFramesAndMilliseconds)
{
    // A read request and its reply, 17 characters of 11 bits at 9600: 19.479166.. ms.
    EXPECT_EQ(CharactersNs(17, 11, 9600), 19'479'167);
    // A started millisecond counts as a whole one, but an exact 20'000'000 must stay 20 and zero
    // must stay zero.
    EXPECT_EQ(CeilMs(19'479'167), 20);
    EXPECT_EQ(CeilMs(20'000'000), 20);
    EXPECT_EQ(CeilMs(0), 0);
    // 3.5 characters of 10 bits at 9600: 3.6458333.. ms.
    EXPECT_EQ(SilenceNs(9600, 10), 3'645'834);
}

} // namespace
} // namespace movara
