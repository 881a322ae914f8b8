/*
 * Follows a reply from the received chunks to the text shown for it. ReplyAssembly joins the
 * chunks and says whether the checksum holds, Classify names the kind of frame from that verdict
 * and the expected address, and DecodeReadReply picks values from fixed offsets according to the
 * pending command. Classifying and decoding are tested alone first and then as a chain, where
 * decoding follows only a read reply. The decoder gets neither the checksum verdict nor the
 * expected address, so these must be settled before it is called.
 */
#include "Hex.h"
#include "Interpretation.h"
#include "ReplyAssembly.h"
#include "TextConv.h"

#include <gtest/gtest.h>

namespace movara {
namespace {

using test::Hex;

struct ClassifyCase {
    const char* name;
    const char* frame;
    // The address the reply should come from, as the window would expect it.
    std::uint8_t expected;
    ReplyKind kind;
};

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, FirstMatchingTestDecides)
{
    const auto frame = Hex(GetParam().frame);
    // The verdict is worked out from the frame's own last bytes, as Classify takes it as given.
    const bool valid = CrcValid(frame.data(), frame.size());
    EXPECT_EQ(Classify(frame.data(), static_cast<int>(frame.size()), valid, GetParam().expected),
              GetParam().kind);
}

// Exceptions and write acknowledgements must come from the expected address, while a read reply
// from FF passes whatever is expected, since FF answers the search for an unknown address. FF FF
// is the checksum of no bytes and so counts as valid; with FF expected, its second byte lies in
// the exception range from 81 up. The shortest read reply in the table is address, function and
// CRC, 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, Classification,
    ::testing::Values(
        ClassifyCase{"Exception_FromExpected", "01 83 02 C0 F1", 1, rkException},
        ClassifyCase{"Exception_FromOtherAddress", "01 83 02 C0 F1", 2, rkNone},
        ClassifyCase{"Exception_BadCrc", "01 83 02 C0 F0", 1, rkNone},
        ClassifyCase{"Exception_LowestFunction81", "01 81 02 C1 91", 1, rkException},
        ClassifyCase{"Function80_IsNothing", "01 80 02 C0 01", 1, rkNone},
        ClassifyCase{"Exception_FromFF_OnlyWhenExpected", "FF 83 02 A1 01", 0xFF, rkException},
        ClassifyCase{"Exception_FromFF_NotExpected", "FF 83 02 A1 01", 1, rkNone},
        ClassifyCase{"ChecksumOfNothing_FromExpectedFF", "FF FF", 0xFF, rkException},
        ClassifyCase{"ChecksumOfNothing_OtherwiseNothing", "FF FF", 1, rkNone},
        ClassifyCase{"WriteAck_Function10", "01 10 00 64 00 05 41 D5", 1, rkWriteAck},
        ClassifyCase{"WriteAck_Function06", "01 06 00 64 00 01 09 D5", 1, rkWriteAck},
        ClassifyCase{"WriteAck_FromFF_NotExpected", "FF 10 00 64 00 05 54 0B", 1, rkNone},
        ClassifyCase{"WriteAck_FromOtherAddress", "01 10 00 64 00 05 41 D5", 2, rkNone},
        ClassifyCase{"ReadReply_FromExpected", "01 03 04 00 EB 02 30 8B 73", 1, rkReadReply},
        ClassifyCase{"ReadReply_FromFF_WhateverExpected", "FF 03 02 00 01 50 50", 7, rkReadReply},
        ClassifyCase{"ReadReply_FromFF_AtStartUp", "FF 03 02 00 01 50 50", 0, rkReadReply},
        ClassifyCase{"ReadReply_Function2E", "01 2E 04 00 EB 02 30 8D 0E", 1, rkReadReply},
        ClassifyCase{"ReadReply_FromOtherAddress", "02 03 04 00 EB 02 30 B8 73", 1, rkNone},
        ClassifyCase{"ReadReply_BadCrc", "01 03 04 00 EB 02 30 8B 72", 1, rkNone},
        ClassifyCase{"ReadReply_TwoBytesAndCrc", "01 03 40 21", 1, rkReadReply},
        ClassifyCase{"Empty", "", 0, rkNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classification, NeedsTheCrcVerdict)
{
    const auto frame = Hex("01 03 04 00 EB 02 30 8B 73");
    // The frame is sound and would be a read reply with `true`. Passing `false` shows that
    // Classify goes by the verdict and doesn't check the CRC itself.
    EXPECT_EQ(Classify(frame.data(), 9, false, 1), rkNone);
}

// What the window shows for decoded values, "|" between fields; "-" for no values.
std::string Shown(const std::optional<DecodedReply>& decoded)
{
    if (!decoded)
        return "-";
    // get_if gives null when another type is held, so the types are tried in turn. What remains is
    // taken as DeviceSettings, and std::get would throw if it were something else.
    if (const auto* found = std::get_if<FoundAddress>(&*decoded))
        return "address " + FormatAddress(found->address);
    if (const auto* reading = std::get_if<MeasurementReading>(&*decoded))
        return FormatTenths(reading->temperature, '.') + "|" + FormatTenths(reading->humidity, '.');
    const auto& s = std::get<DeviceSettings>(*decoded);
    return FormatAddress(static_cast<std::uint32_t>(s.address)) + "|" + std::to_string(s.baudIndex) + "|" +
           std::to_string(s.parityIndex) + "|" + FormatTenths(s.temperatureCalibration, '.') + "|" +
           FormatTenths(s.humidityCalibration, '.') + "|" + FormatVersion(s.version);
}

struct DecodeCase {
    const char* name;
    const char* frame;
    PendingCommand pending;
    const char* shown;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, ReadsFixedOffsetsForThePendingCommand)
{
    const auto frame = Hex(GetParam().frame);
    EXPECT_EQ(Shown(DecodeReadReply(frame.data(), static_cast<int>(frame.size()), GetParam().pending)),
              GetParam().shown);
}

// Address 1, indexes 3 and 0, calibrations 5 (0.5) and FF F6, which is -10 (-1.0), and version 00
// 69, which is 105 and shown as 0105.
constexpr const char* kSettingsReply = "01 03 0C 00 01 00 03 00 00 00 05 FF F6 00 69 5F 74";

// The pending command sets the least length: 7 bytes for an address, 9 for a measurement, 17 for
// settings, and one byte less gives no values. A longer frame is accepted, so the settings reply
// read as a measurement shows its first two registers, 1 and 3, as 0.1 and 0.3. FF CE is -50 as a
// signed temperature (-5.0) but 65486 as an unsigned humidity (6548.6). Rows ending in 00 00
// decode too, as the CRC isn't examined here.
INSTANTIATE_TEST_SUITE_P(
    Replies, Decoding,
    ::testing::Values(
        DecodeCase{"FindAddress", "FF 03 02 00 01 50 50", cmFindAddress, "address 1"},
        DecodeCase{"FindAddress_Unsigned", "FF 03 02 FF FE 00 00", cmFindAddress, "address 65534"},
        DecodeCase{"FindAddress_SixBytes", "FF 03 02 00 01 50", cmFindAddress, "-"},
        DecodeCase{"ReadData", "01 03 04 00 EB 02 30 8B 73", cmReadData, "23.5|56.0"},
        DecodeCase{"ReadData_TemperatureIsSigned", "01 03 04 FF CE 02 30 AA AC", cmReadData, "-5.0|56.0"},
        DecodeCase{"ReadData_HumidityIsUnsigned", "01 03 04 00 EB FF CE 4A 63", cmReadData, "23.5|6548.6"},
        DecodeCase{"ReadData_ByteCountNotExamined", "01 03 00 00 EB 02 30 00 00", cmReadData, "23.5|56.0"},
        DecodeCase{"ReadData_EightBytes", "01 03 04 00 EB 02 30 8B", cmReadData, "-"},
        DecodeCase{"ReadData_FindReplyIsTooShort", "FF 03 02 00 01 50 50", cmReadData, "-"},
        DecodeCase{"ReadSettings", kSettingsReply, cmReadSettings, "1|3|0|0.5|-1.0|0105"},
        DecodeCase{"ReadSettings_IndexHighBytesIgnored",
                   "01 03 0C 00 01 AB 03 CD 02 00 05 FF F6 00 69 00 00", cmReadSettings, "1|3|2|0.5|-1.0|0105"},
        DecodeCase{"ReadSettings_NegativeVersion",
                   "01 03 0C 00 01 00 03 00 00 00 05 FF F6 FF FF 00 00", cmReadSettings, "1|3|0|0.5|-1.0|-0001"},
        DecodeCase{"ReadSettings_SixteenBytes", "01 03 0C 00 01 00 03 00 00 00 05 FF F6 00 69 5F",
                   cmReadSettings, "-"},
        DecodeCase{"ReadData_FromSettingsReply", kSettingsReply, cmReadData, "0.1|0.3"},
        DecodeCase{"NothingPending", "01 03 04 00 EB 02 30 8B 73", cmNone, "-"},
        DecodeCase{"NothingPending_SettingsReply", kSettingsReply, cmNone, "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole road of a reply: chunks through reassembly, classification and decoding.
struct ReplyCase {
    const char* name;
    // The pieces in order of arrival, separated by "|".
    const char* chunks;
    std::uint8_t expected;
    PendingCommand pending;
    ReplyKind kind;
    const char* shown;
};

class ReplyInterpretation : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyInterpretation, ShowsWhatTheDeviceSent)
{
    // One assembly serves the whole row, because it must carry the bytes of earlier chunks over to
    // the next.
    ReplyAssembly assembly;
    ReplyKind kind = rkNone;
    std::optional<DecodedReply> decoded;
    for (const auto& text : test::SplitChunks(GetParam().chunks)) {
        const auto chunk = Hex(text);
        // Must come before Frame() and Length() are read, which then describe the bytes joined so
        // far.
        const bool valid = assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
        kind = Classify(assembly.Frame().data(), assembly.Length(), valid, GetParam().expected);
        // Set anew with each chunk, so values from an earlier chunk can't survive a later one that
        // yields no read reply. What is checked below is the state after the last chunk.
        decoded = kind == rkReadReply
                      ? DecodeReadReply(assembly.Frame().data(), assembly.Length(), GetParam().pending)
                      : std::nullopt;
    }
    EXPECT_EQ(kind, GetParam().kind);
    EXPECT_EQ(Shown(decoded), GetParam().shown);
}

// A lone last byte is a case of its own: ReadData_SplitAfter8 ends as rkNone, although the same
// nine bytes in one chunk, or split after 3, give 23.5 and 56.0. The acknowledgement and the
// exception are recognized across a split but carry no values to show.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ReplyInterpretation,
    ::testing::Values(
        ReplyCase{"ReadData_OneChunk", "01 03 04 00 EB 02 30 8B 73", 1, cmReadData, rkReadReply, "23.5|56.0"},
        ReplyCase{"ReadData_SplitAfter3", "01 03 04|00 EB 02 30 8B 73", 1, cmReadData, rkReadReply, "23.5|56.0"},
        ReplyCase{"ReadData_SplitAfter8", "01 03 04 00 EB 02 30 8B|73", 1, cmReadData, rkNone, "-"},
        ReplyCase{"ReadSettings_SplitInThree",
                  "01 03 0C 00 01|00 03 00 00 00 05|FF F6 00 69 5F 74", 1, cmReadSettings, rkReadReply,
                  "1|3|0|0.5|-1.0|0105"},
        ReplyCase{"FindAddress_WhateverExpected", "FF 03 02|00 01 50 50", 9, cmFindAddress, rkReadReply,
                  "address 1"},
        ReplyCase{"WriteAck", "01 10 00 64|00 05 41 D5", 1, cmReadData, rkWriteAck, "-"},
        ReplyCase{"Exception", "01 83|02 C0 F1", 1, cmReadData, rkException, "-"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara
