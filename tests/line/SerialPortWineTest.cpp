// The Win32 serial port under wine, against movara-sim on the port named by MOVARA_TEST_PORT
// (scripts/check-windows.sh maps the simulator's pseudo-terminal to COM5 and sets it).
#include "SerialPort.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace movara::line {
namespace {

const std::vector<std::uint8_t> kReadData = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const std::vector<std::uint8_t> kReply = {0x01, 0x03, 0x04, 0x00, 0xEB, 0x02, 0x30, 0x8B, 0x73};

std::string TestPort()
{
    const char* name = std::getenv("MOVARA_TEST_PORT");
    return name ? name : "COM5";
}

std::vector<std::uint8_t> ReadFor(SerialPort& port, std::size_t count, Clock::duration within)
{
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + within;
    std::uint8_t buffer[64];
    while (got.size() < count) {
        const ReadResult r = port.Read(buffer, deadline);
        got.insert(got.end(), buffer, buffer + r.count);
        if (r.status != ReadStatus::kData && Clock::now() >= deadline)
            break;
        if (r.status == ReadStatus::kLost)
            break;
    }
    return got;
}

class WinePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        OpenError error;
        ASSERT_TRUE(port.Open(TestPort(), {}, &error)) << error.text;
    }
    SerialPort port;
};

TEST_F(WinePort, ExchangesAFrameAndSignalsItsHandle)
{
    ASSERT_TRUE(port.Write(kReadData, Clock::now() + 1s));
    ASSERT_EQ(WaitForSingleObject(port.Handle(), 2000), WAIT_OBJECT_0) << "the loop's handle tells of the reply";
    EXPECT_EQ(ReadFor(port, kReply.size(), 2s), kReply);
    // Everything taken: the handle is quiet again, so a loop does not spin.
    EXPECT_EQ(WaitForSingleObject(port.Handle(), 50), DWORD(WAIT_TIMEOUT));
}

TEST_F(WinePort, ReadWithNothingComingEndsAtTheDeadline)
{
    std::uint8_t buffer[16];
    const auto start = Clock::now();
    const ReadResult r = port.Read(buffer, start + 150ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, ReadStatus::kNothing);
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(port.Read(buffer, Clock::time_point::min()).status, ReadStatus::kNothing);
    EXPECT_FALSE(port.IsLost());
}

// The simulator hears only at its own rate (9600).
TEST_F(WinePort, RateChangesOnTheOpenPort)
{
    ASSERT_TRUE(port.SetBaudRate(19200));
    ASSERT_TRUE(port.Write(kReadData, Clock::now() + 1s));
    EXPECT_TRUE(ReadFor(port, 1, 300ms).empty());
    ASSERT_TRUE(port.SetBaudRate(9600));
    ASSERT_TRUE(port.Write(kReadData, Clock::now() + 1s));
    EXPECT_EQ(ReadFor(port, kReply.size(), 2s), kReply);
}

TEST_F(WinePort, DiscardDropsWhatCame)
{
    ASSERT_TRUE(port.Write(kReadData, Clock::now() + 1s));
    Sleep(300);
    EXPECT_EQ(port.DiscardInput(), kReply.size());
    EXPECT_TRUE(ReadFor(port, 1, 100ms).empty());
}

// (A second opener of the same port is refused by Windows itself, which the open asks for with
// no sharing; wine does not refuse it, so it is not tested here.)

TEST(WineOpen, MissingPortIsNotFound)
{
    SerialPort port;
    OpenError error;
    EXPECT_FALSE(port.Open("COM97", {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kNotFound);
    EXPECT_EQ(DevicePath("COM97"), "\\\\.\\COM97");
    EXPECT_EQ(DevicePath("\\\\.\\COM12"), "\\\\.\\COM12");
}

} // namespace
} // namespace movara::line
