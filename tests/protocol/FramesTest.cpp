/*
 * Pins the checksum and the requests byte for byte. A builder writes its frame from the start of a
 * FrameBuffer, ends it with the CRC of the bytes before and returns the length, and the tests
 * compare that many bytes with the expected text. Crc16 gives the value in wire order, high half
 * first, which AppendCrc relies on when it stores the two bytes. The buffer isn't cleared between
 * builders, so the returned length alone tells where a frame ends.
 */
#include "Crc16.h"
#include "Frames.h"
#include "Hex.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <functional>

namespace movara {
namespace {

using test::Hex;
using test::ToHex;

struct CrcCase {
    const char* name;
    const char* bytes;
    std::uint16_t expected; // first wire byte in the high half
};

class Crc16Vectors : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16Vectors, GivesTheWireOrderChecksum)
{
    const auto bytes = Hex(GetParam().bytes);
    EXPECT_EQ(Crc16(bytes.data(), bytes.size()), GetParam().expected);
}

// With no bytes the result is the CRC's starting value, 0xFFFF. Later rows take their checksums
// from frames that appear in full in the request table below.
INSTANTIATE_TEST_SUITE_P(
    Checksum, Crc16Vectors,
    ::testing::Values(
        CrcCase{"NoBytes", "", 0xFFFF},
        // The catalogue check value of CRC-16/MODBUS is 0x4B37; on the wire 37 4B.
        CrcCase{"CatalogueCheck_123456789", "31 32 33 34 35 36 37 38 39", 0x374B},
        CrcCase{"ReadDataRequest", "01 03 00 00 00 02", 0xC40B},
        CrcCase{"ReadSettingsRequest", "01 03 00 64 00 06", 0x8417},
        CrcCase{"FindAddressRequest", "FF 03 00 64 00 01", 0xD00B},
        CrcCase{"WriteSettingsRequest", "01 10 00 64 00 05 0A 00 02 00 03 00 00 00 0F FF EC", 0x3E42},
        CrcCase{"ExceptionReply", "01 83 02", 0xC0F1},
        CrcCase{"ReadDataReply", "01 03 04 00 EB 02 30", 0x8B73},
        CrcCase{"SingleZero", "00", 0xBF40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crc16, CoversOnlyTheLeadingCountAndLeavesTheBytesAlone)
{
    // AA BB lie beyond the count of 6. If they were included, the result would no longer be that
    // of the ReadDataRequest row.
    auto bytes = Hex("01 03 00 00 00 02 AA BB");
    const auto before = bytes;
    EXPECT_EQ(Crc16(bytes.data(), 6), 0xC40B);
    EXPECT_EQ(bytes, before);
}

struct RequestCase {
    const char* name;
    // Wraps the builders, whose arguments differ, in one signature so that they fit one table.
    // Returns the frame's length.
    std::function<std::size_t(FrameBuffer&)> build;
    const char* expected;
};

class RequestFrames : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFrames, HaveTheExactWireBytes)
{
    // Filled with a marker so that a builder writing past its frame shows up.
    FrameBuffer TxFrame;
    TxFrame.fill(0xA5);
    const std::size_t length = GetParam().build(TxFrame);
    const auto expected = Hex(GetParam().expected);
    // Fatal, because the comparison and the loop below both rely on this length.
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(ToHex(TxFrame.data(), length), ToHex(expected.data(), expected.size()));
    for (std::size_t i = length; i < TxFrame.size(); ++i)
        ASSERT_EQ(TxFrame[i], 0xA5) << "byte " << i << " beyond the frame was written";
}

// The calibrations are in tenths, so 15 stands for 1.5. The version is left out, since it isn't
// among the five registers written.
DeviceSettings Settings(std::int32_t address, std::int32_t baud, std::int32_t parity,
                        std::int16_t temperatureTenths, std::int16_t humidityTenths)
{
    DeviceSettings s;
    s.address = address;
    s.baudIndex = baud;
    s.parityIndex = parity;
    s.temperatureCalibration = temperatureTenths;
    s.humidityCalibration = humidityTenths;
    return s;
}

// The address byte is the low byte of the typed communication address.
std::uint8_t TypedAddress(const char* text)
{
    // 257 is 0x101 and becomes 1; 256 is 0x100 and becomes 0.
    return static_cast<std::uint8_t>(TextToInt(text));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFrames,
    ::testing::Values(
        RequestCase{"FindAddress", [](FrameBuffer& f) { return BuildFindAddress(f); },
                    "FF 03 00 64 00 01 D0 0B"},
        RequestCase{"ReadData_Address1", [](FrameBuffer& f) { return BuildReadData(f, 1); },
                    "01 03 00 00 00 02 C4 0B"},
        RequestCase{"ReadData_Typed257IsAddress1",
                    [](FrameBuffer& f) { return BuildReadData(f, TypedAddress("257")); },
                    "01 03 00 00 00 02 C4 0B"},
        RequestCase{"ReadData_Typed256IsAddress0",
                    [](FrameBuffer& f) { return BuildReadData(f, TypedAddress("256")); },
                    "00 03 00 00 00 02 C5 DA"},
        RequestCase{"ReadSettings_Address1", [](FrameBuffer& f) { return BuildReadSettings(f, 1); },
                    "01 03 00 64 00 06 84 17"},
        RequestCase{"ReadSettings_Typed256IsAddress0",
                    [](FrameBuffer& f) { return BuildReadSettings(f, TypedAddress("256")); },
                    "00 03 00 64 00 06 85 C6"},
        RequestCase{"WriteSettings_Address1",
                    [](FrameBuffer& f) {
                        // The calibrations take the route of typed text: "1.5" becomes 15 tenths,
                        // sent as 00 0F, and "-2.0" becomes -20, sent as FF EC in two's
                        // complement.
                        return BuildWriteSettings(
                            f, 1, Settings(2, 3, 0, CalibrationTenths(TextToFloat("1.5", '.')),
                                           CalibrationTenths(TextToFloat("-2.0", '.'))));
                    },
                    "01 10 00 64 00 05 0A 00 02 00 03 00 00 00 0F FF EC 3E 42"},
        // 70000 travels as its low 16 bits; an empty list selection (-1) as FF FF.
        RequestCase{"WriteSettings_WideAddressAndNoSelection",
                    [](FrameBuffer& f) { return BuildWriteSettings(f, 1, Settings(70000, -1, -1, 0, 0)); },
                    "01 10 00 64 00 05 0A 11 70 FF FF FF FF 00 00 00 00 11 DE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestFrames, ShareOneBufferWithoutClearingIt)
{
    FrameBuffer TxFrame{};
    // The order matters: the longer frame of 19 bytes comes first, so that the 8-byte one leaves
    // part of it visible.
    ASSERT_EQ(BuildWriteSettings(TxFrame, 1, Settings(2, 3, 0, 15, -20)), 19u);
    ASSERT_EQ(BuildReadData(TxFrame, 1), 8u);
    // Bytes 0 to 7 are the read request and bytes 8 to 18 are left from the write. Code that sends
    // the buffer must use the returned length.
    EXPECT_EQ(ToHex(TxFrame.data(), 19),
              "01 03 00 00 00 02 C4 0B 02 00 03 00 00 00 0F FF EC 3E 42");
}

TEST(RequestFrames, AppendCrcPutsTheFirstWireByteFirst)
{
    // The two zeros reserve room for the CRC. AppendCrc gets the length without them, 3, and
    // writes to indexes 3 and 4.
    auto frame = Hex("01 83 02 00 00");
    AppendCrc(frame.data(), 3);
    EXPECT_EQ(ToHex(frame.data(), frame.size()), "01 83 02 C0 F1");
}

} // namespace
} // namespace movara
