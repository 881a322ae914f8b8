// What the master's end of the line tells the simulator: a device hears only the rate (and,
// when asked, the parity) it is set to; readings move as the options say.

#include "SimHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace movara::simtest {
namespace {

using Args = std::vector<std::string>;

// Function 03 to address 1, asking for two registers from 0; the last two bytes are the CRC, low
// byte first.
constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
// Four data bytes: 00 EB is 235 and 02 30 is 560, so 23.5 and 56.0 in tenths.
constexpr const char* kDataReply = "01 03 04 00 EB 02 30 8B 73";

// The baud rate and parity here are the master's; those of the device come from the simulator's
// options, or are 9600 N without any.
struct LineCase {
    const char* name;
    Args sim;
    int baud;
    char parity;
    const char* request;
    const char* reply; // empty: ignored
    const char* logged; // the log line's kind and note
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class LineSettingsHeard : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettingsHeard, OnlyAtTheDevicesOwn)
{
    const LineCase& c = GetParam();
    const TestDir dir("sim-line");
    const std::string log = dir.Path("sim.log");
    Args args = c.sim;
    args.insert(args.end(), {"--log", log});
    Sim sim(args);
    RawClient client(sim.Path(), c.baud, c.parity);
    client.Write(Hex(c.request));
    const Bytes expected = Hex(c.reply);
    // For an ignored request this asks for one byte and expects the 200 ms to pass without it; a
    // real reply gets up to 2 s.
    EXPECT_EQ(ToHex(client.Read(expected.size() ? expected.size() : 1, expected.size() ? 2s : 200ms)),
              ToHex(expected));
    // The log is read only after the simulator has ended, so its lines are complete.
    EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
    const std::vector<LogLine> lines = ReadLog(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].kind + " " + lines[0].note, c.logged);
    // An ignored request is logged with its bytes, just like an answered one.
    EXPECT_EQ(lines[0].bytes, ToHex(Hex(c.request)));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineSettingsHeard,
    ::testing::Values(
        LineCase{"SameRate", {"--baud", "1200"}, 1200, 'N', kReadData, kDataReply, "RX @1200 N"},
        LineCase{"OtherRateIgnored", {}, 19200, 'N', kReadData, "", "IGNORED @19200 N (device at 9600 N)"},
        LineCase{"AnyBaud", {"--any-baud"}, 19200, 'N', kReadData, kDataReply, "RX @19200 N"},
        LineCase{"ParityNotCheckedByDefault", {}, 9600, 'O', kReadData, kDataReply, "RX @9600 O"},
        LineCase{"ParityCheckOddBoth", {"--parity", "O", "--parity-check"}, 9600, 'O', kReadData, kDataReply,
                 "RX @9600 O"},
        LineCase{"ParityCheckOddMasterIgnored", {"--parity-check"}, 9600, 'O', kReadData, "",
                 "IGNORED @9600 O (device at 9600 N)"},
        LineCase{"ParityCheckOddDeviceIgnored", {"--parity", "O", "--parity-check"}, 9600, 'N', kReadData, "",
                 "IGNORED @9600 N (device at 9600 O)"},
        // A pseudo-terminal drops PARENB: even parity cannot be told from none.
        LineCase{"ParityCheckEvenLooksLikeNone", {"--parity", "E", "--parity-check"}, 9600, 'E', kReadData,
                 kDataReply, "RX @9600 N"},
        LineCase{"DevicesAtTwoRates", {"--address", "1,2", "--baud", "9600,1200"}, 1200, 'N',
                 "02 03 00 00 00 02 ~", "02 03 04 00 EB 02 30 ~", "RX @1200 N"},
        LineCase{"NoDeviceAtTheRate", {"--address", "1,2", "--baud", "9600,1200"}, 4800, 'N', kReadData, "",
                 "IGNORED @4800 N (devices at 9600 N, 1200 N)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The temperature read now, in tenths.
long ReadTemperature(RawClient& client)
{
    client.Write(Hex(kReadData));
    const Bytes reply = client.Read(9);
    LineSilence();
    EXPECT_EQ(reply.size(), 9u);
    // The register comes high byte first, and the cast to int16_t restores the sign: FF BF is
    // 65471 unsigned and -65 here. A reply of the wrong length gives -99999, which no 16-bit
    // register can hold, so the callers' range checks cannot take it for a reading.
    return reply.size() == 9 ? static_cast<std::int16_t>(reply[3] << 8 | reply[4]) : -99999;
}

std::vector<long> Temperatures(const Args& args, int count)
{
    // Each call starts a new simulator, so two calls with the same seed begin from the same state.
    Sim sim(args);
    RawClient client(sim.Path());
    std::vector<long> readings;
    for (int i = 0; i < count; ++i)
        readings.push_back(ReadTemperature(client));
    return readings;
}

TEST(SimReadings, JitterStaysWithinItsSpreadAndFollowsTheSeed)
{
    // The reading without jitter is 23.5 plus the calibration of 1, which is 245 tenths; a jitter
    // of 0.5 allows 5 tenths to either side.
    const std::vector<long> readings = Temperatures({"--jitter", "0.5", "--seed", "3", "--temp-cal", "1"}, 20);
    for (long t : readings) {
        EXPECT_GE(t, 245 - 5);
        EXPECT_LE(t, 245 + 5);
    }
    // Guards against jitter that does nothing: constant readings would pass the range check above.
    EXPECT_GT(*std::max_element(readings.begin(), readings.end()) -
                  *std::min_element(readings.begin(), readings.end()), 2);
    // The same seed must give the same 20 readings in the same order.
    EXPECT_EQ(Temperatures({"--jitter", "0.5", "--seed", "3", "--temp-cal", "1"}, 20), readings);
}

// 60 degrees a minute is a tenth every 100 ms; the pause only ever lasts longer.
TEST(SimReadings, DriftMovesTheReadingsWithTime)
{
    Sim sim({"--drift", "60", "--address", "1,2", "--temperature", "20,30"});
    RawClient client(sim.Path());
    const long before = ReadTemperature(client);
    std::this_thread::sleep_for(500ms);
    const long after = ReadTemperature(client);
    EXPECT_GE(before, 200);
    // 500 ms make five steps of a tenth; asking for four leaves room for rounding.
    EXPECT_GE(after - before, 4);
    client.Write(Hex("02 03 00 00 00 02 ~"));
    const Bytes other = client.Read(9);
    ASSERT_EQ(other.size(), 9u);
    // The second device starts at 30.0, so 300, and drifts on its own while only the first is
    // read: the same 500 ms bring it to at least 305.
    EXPECT_GE(static_cast<std::int16_t>(other[3] << 8 | other[4]), 305);
}

} // namespace
} // namespace movara::simtest
