// How replies reach the master in time: pieces and noise, the turnaround, the pace of a real
// line, and the log that records it on the test's own clock.

#include "SimHarness.h"

#include "ReplyAssembly.h"

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>

namespace movara::simtest {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
constexpr const char* kDataReply = "01 03 04 00 EB 02 30 8B 73";

struct PiecesCase {
    const char* name;
    Args sim;
    std::vector<std::size_t> chunks; // the sizes the master's reads return
    friend void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(ReplyPieces, ArriveAsWrittenApart)
{
    const PiecesCase& c = GetParam();
    Sim sim(c.sim);
    RawClient client(sim.Path());
    client.Write(Hex(kReadData));
    const std::size_t total = std::accumulate(c.chunks.begin(), c.chunks.end(), std::size_t{0});
    const std::vector<Bytes> chunks = client.Chunks(total);
    std::vector<std::size_t> sizes;
    Bytes all;
    for (const Bytes& chunk : chunks) {
        sizes.push_back(chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunks) << ToHex(all);
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(ToHex(Bytes(all.end() - 9, all.end())), kDataReply);
    EXPECT_EQ(ToHex(client.Drain(100ms)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Splits, ReplyPieces,
    ::testing::Values(
        PiecesCase{"Whole", {}, {9}},
        PiecesCase{"OneThenRest", {"--split", "1", "--split-gap", "40"}, {1, 8}},
        PiecesCase{"EightThenOne", {"--split", "8:40"}, {8, 1}},
        PiecesCase{"OneOneThenRest", {"--split", "1,1:40"}, {1, 1, 7}},
        PiecesCase{"ThreeThenSix", {"--split", "3:40"}, {3, 6}},
        PiecesCase{"PieceLongerThanTheReply", {"--split", "20:40"}, {9}},
        PiecesCase{"NoiseThenThreeThenSix", {"--noise-bytes", "4", "--noise-gap", "40", "--split", "3:40"}, {4, 3, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimTiming, TurnaroundHoldsTheReply)
{
    Sim sim({"--turnaround", "150"});
    RawClient client(sim.Path());
    const auto sent = Clock::now();
    client.Write(Hex(kReadData));
    EXPECT_EQ(ToHex(client.Read(9)), kDataReply);
    EXPECT_GE(Clock::now() - sent, 150ms);
}

// The log's times are the test's steady clock: the request is logged from when it was written,
// the reply until it was read.
TEST(SimTiming, LogTimesFrameTheExchange)
{
    const TestDir dir("sim-times");
    const std::string log = dir.Path("sim.log");
    Sim sim({"--log", log, "--baud", "1200", "--parity", "O"});
    RawClient client(sim.Path(), 1200, 'O');
    const double written = NowMs();
    client.Write(Hex(kReadData));
    EXPECT_EQ(ToHex(client.Read(9)), kDataReply);
    const double read = NowMs();
    EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
    const std::vector<LogLine> lines = ReadLog(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, "RX");
    EXPECT_EQ(lines[0].bytes, kReadData);
    EXPECT_EQ(lines[0].note, "@1200 O");
    EXPECT_EQ(lines[1].kind, "TX");
    EXPECT_EQ(lines[1].bytes, kDataReply);
    // The log keeps whole microseconds.
    EXPECT_GE(lines[0].first, written - 0.001);
    EXPECT_GE(lines[0].last, lines[0].first);
    EXPECT_GE(lines[1].first, lines[0].last);
    EXPECT_GE(lines[1].last, lines[1].first);
    EXPECT_LE(lines[1].last, read);
}

struct PaceCase {
    const char* name;
    int baud;
    char parity;
    int bits; // of a character at this framing
    friend void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }
};

class Pace : public ::testing::TestWithParam<PaceCase> {};

// Only lower bounds: the simulator sleeps at least each character time, so load cannot fail them.
TEST_P(Pace, KeepsTheTimingOfARealLine)
{
    const PaceCase& c = GetParam();
    const TestDir dir("sim-pace");
    const std::string log = dir.Path("sim.log");
    Sim sim({"--pace", "--log", log, "--baud", std::to_string(c.baud), "--parity", std::string(1, c.parity)});
    RawClient client(sim.Path(), c.baud, c.parity);
    const double character = 1000.0 * c.bits / c.baud;
    const double written = NowMs();
    client.Write(Hex(kReadData));
    const std::vector<Bytes> chunks = client.Chunks(9);
    const double read = NowMs();
    Bytes all;
    for (const Bytes& chunk : chunks)
        all.insert(all.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(ToHex(all), kDataReply);
    // The request's 8 characters, 3.5 of silence, then the reply's 9.
    EXPECT_GE(read - written, (8 + 3.5 + 9) * character - 0.5);
    EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
    const std::vector<LogLine> lines = ReadLog(log);
    ASSERT_EQ(lines.size(), 2u);
    // Byte k of the reply goes out when it would have been received whole, k + 1 characters
    // after the 3.5 of silence that follow the request's wire time.
    EXPECT_GE(lines[1].first - lines[0].first, (8 + 3.5 + 1) * character - 0.002);
    EXPECT_GE(lines[1].last - lines[0].first, (8 + 3.5 + 9) * character - 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Pace,
    ::testing::Values(PaceCase{"At1200N", 1200, 'N', 10}, PaceCase{"At1200O", 1200, 'O', 11},
                      PaceCase{"At9600N", 9600, 'N', 10}, PaceCase{"At19200E", 19200, 'E', 11}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::simtest
