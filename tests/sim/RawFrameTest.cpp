// Frames written byte for byte on the simulator's pseudo-terminal: what mbpoll cannot send
// (address 255, bad checksums, broadcasts) and the deliberate faults of the simulator.

#include "SimHarness.h"

#include "ReplyAssembly.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <random>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace movara::simtest {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
constexpr const char* kDataReply = "01 03 04 00 EB 02 30 8B 73";
// Six registers from 0x64 (100). In the reply register 100 is the address, 101 the baud index (3
// here), 103 and 104 the temperature and humidity calibrations in tenths, and 105 the read-only
// version.
constexpr const char* kReadSettings = "01 03 00 64 00 06 84 17";
constexpr const char* kSettingsReply = "01 03 0C 00 01 00 03 00 00 00 00 00 00 00 69 43 52";
// Asks address 255 for register 100, which lets a master learn an address it does not know.
constexpr const char* kFindAddress = "FF 03 00 64 00 01 D0 0B";

// An empty reply means none is due. Every request is followed by the line's silence, so a reply
// that should not have come shows up ahead of the next expected one, or in the final check.
struct Step {
    const char* request;
    const char* reply;
};

// The steps run in order against one simulator, so a write in one step is visible to the next.
// Each case starts a simulator of its own, and nothing stored carries over to another case.
struct RawCase {
    const char* name;
    Args sim;
    std::vector<Step> steps;
    friend void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
};

class RawFrames : public ::testing::TestWithParam<RawCase> {};

// Sends the requests of a case in turn and compares each reply byte for byte. Comparing as hex
// text makes a failure readable, and a reply that is too short shows up as missing bytes once Read
// times out.
TEST_P(RawFrames, AnswersAsAModbusSlave)
{
    const RawCase& c = GetParam();
    Sim sim(c.sim);
    RawClient client(sim.Path());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        client.Write(Hex(step.request));
        const Bytes expected = Hex(step.reply);
        // Nothing is read when no reply is due, which saves waiting for a timeout. A stray reply
        // stays queued and spoils the next comparison.
        if (!expected.empty()) {
            EXPECT_EQ(ToHex(client.Read(expected.size())), ToHex(expected))
                << "step " << i << ": " << step.request;
        }
        // Modbus RTU marks the end of a frame by silence. Without the pause a dropped fragment
        // such as "01 03 00 00" would run into the next request and spoil that one too.
        LineSilence();
    }
    // Catches surplus bytes after the last step, which no later read would notice.
    EXPECT_EQ(ToHex(client.Drain(200ms)), "");
}

// Values are tenths in two's complement: --temperature -5 reads as 0xFFCE, which is -50. Writing
// 0xFFF6 (-10) to register 0x67 lowers the temperature from 0x00EB (235) to 0x00E1 (225). An
// exception reply sets the top bit of the function code, so 06 is answered with 86 and 10 with 90,
// followed by the exception code. In SeveralDevices "1,5,9-10" names four devices; the
// temperatures are dealt out in order, while the single --hum-cal value applies to all of them,
// giving 0x023A (570) everywhere.
INSTANTIATE_TEST_SUITE_P(
    Frames, RawFrames,
    ::testing::Values(
        RawCase{"ReadData", {}, {{kReadData, kDataReply}}},
        RawCase{"NegativeTemperature", {"--temperature", "-5"},
                {{kReadData, "01 03 04 FF CE 02 30 AA AC"}}},
        RawCase{"SettingsWithCalibration", {"--temp-cal", "0.5", "--hum-cal", "-1"},
                {{kReadSettings, "01 03 0C 00 01 00 03 00 00 00 05 FF F6 00 69 5F 74"},
                 {kReadData, "01 03 04 00 F0 02 26 ~"}}},
        RawCase{"FindAddressAnswersWithFF", {}, {{kFindAddress, "FF 03 02 00 01 50 50"}}},
        RawCase{"FindAddressAnswersWithOwnAddress", {"--address", "7", "--reply-address", "own"},
                {{kFindAddress, "07 03 02 00 07 ~"}}},
        RawCase{"BadCrcIgnored", {}, {{"01 03 00 00 00 02 C4 0C", ""}, {kReadData, kDataReply}}},
        RawCase{"OtherAddressIgnored", {}, {{"02 03 00 00 00 02 ~", ""}, {kReadData, kDataReply}}},
        RawCase{"PartialFrameDropped", {}, {{"01 03 00 00", ""}, {kReadData, kDataReply}}},
        RawCase{"GarbageIgnored", {}, {{"00 FF 13 11 7E 01 03 AA", ""}, {kReadData, kDataReply}}},
        RawCase{"BroadcastReadUnanswered", {}, {{"00 03 00 00 00 02 ~", ""}, {kReadData, kDataReply}}},
        RawCase{"BroadcastWriteTakesEffectUnanswered", {},
                {{"00 10 00 64 00 05 0A 00 03 00 03 00 00 00 0F FF EC ~", ""},
                 {"03 03 00 64 00 06 ~", "03 03 0C 00 03 00 03 00 00 00 0F FF EC 00 69 ~"},
                 {kReadData, ""}}},
        RawCase{"NewAddressAfterTheReply", {},
                {{"01 10 00 64 00 05 0A 00 02 00 03 00 00 00 0F FF EC 3E 42", "01 10 00 64 00 05 41 D5"},
                 {kReadData, ""},
                 {"02 03 00 64 00 06 ~", "02 03 0C 00 02 00 03 00 00 00 0F FF EC 00 69 ~"}}},
        RawCase{"WriteSingleEchoed", {},
                {{"01 06 00 67 FF F6 ~", "01 06 00 67 FF F6 ~"}, {kReadData, "01 03 04 00 E1 02 30 ~"}}},
        RawCase{"RefusedWriteChangesNothing", {},
                {{"01 10 00 64 00 05 0A 00 02 00 03 00 03 00 0F FF EC ~", "01 90 03 ~"},
                 {kReadSettings, kSettingsReply}}},
        RawCase{"Exceptions", {},
                {{"01 06 00 65 00 05 ~", "01 86 03 ~"},            // baud index outside the list
                 {"01 06 00 64 00 00 ~", "01 86 03 ~"},            // address 0 is the broadcast
                 {"01 06 00 64 00 F8 ~", "01 86 03 ~"},            // beyond the Modbus addresses
                 {"01 06 00 69 00 01 ~", "01 86 03 ~"},            // version is read only
                 {"01 06 00 00 00 01 ~", "01 86 02 ~"},            // a measurement is not writable
                 {"01 06 00 70 00 01 ~", "01 86 02 ~"},            // unknown register
                 {"01 03 00 63 00 01 ~", "01 83 02 ~"},            // just before the settings
                 {"01 03 00 01 00 02 ~", "01 83 02 ~"},            // past the measurements
                 {"01 03 00 00 00 00 ~", "01 83 03 ~"},            // count 0
                 {"01 10 00 64 00 06 0C 00 01 00 03 00 00 00 00 00 00 00 69 ~", "01 90 03 ~"},
                 {"01 10 00 64 00 02 03 00 01 00 ~", "01 90 03 ~"}, // byte count disagrees
                 {"01 2B 0E 01 00 ~", "01 AB 01 ~"},                // unknown function
                 {kReadSettings, kSettingsReply}}},
        // Replies of other slaves on the line, and a frame longer than any read request.
        RawCase{"DataReplyIgnored", {}, {{kDataReply, ""}, {kReadData, kDataReply}}},
        RawCase{"ExceptionReplyIgnored", {}, {{"01 83 02 C0 F1", ""}, {"01 90 03 ~", ""}, {kReadData, kDataReply}}},
        RawCase{"WriteAckIgnored", {}, {{"01 10 00 64 00 05 41 D5", ""}, {kReadData, kDataReply}}},
        RawCase{"FindReplyIgnored", {}, {{"FF 03 02 00 01 50 50", ""}, {kReadData, kDataReply}}},
        RawCase{"OverlongReadIgnored", {}, {{"01 03 00 00 00 02 00 ~", ""}, {kReadData, kDataReply}}},
        // Several transmitters on one line, each with registers of its own.
        RawCase{"SeveralDevices", {"--address", "1,5,9-10", "--temperature", "20,21,-1.5,23", "--hum-cal", "1"},
                {{"01 03 00 00 00 02 ~", "01 03 04 00 C8 02 3A ~"},
                 {"05 03 00 00 00 02 ~", "05 03 04 00 D2 02 3A ~"},
                 {"09 03 00 00 00 02 ~", "09 03 04 FF F1 02 3A ~"},
                 {"0A 03 00 00 00 02 ~", "0A 03 04 00 E6 02 3A ~"},
                 {"02 03 00 00 00 02 ~", ""}}},
        RawCase{"OneOfThreeSilent", {"--address", "1-3", "--silent-address", "2"},
                {{"02 03 00 00 00 02 ~", ""},
                 {"03 03 00 64 00 01 ~", "03 03 02 00 03 ~"},
                 {"01 03 00 64 00 01 ~", "01 03 02 00 01 ~"},
                 // the silent one does not collide with the others' answer to 255
                 {"02 06 00 64 00 07 ~", ""}}},
        RawCase{"FindAddressWithTheOthersSilent", {"--address", "4,6", "--silent-address", "4"},
                {{kFindAddress, "FF 03 02 00 06 ~"}}},
        RawCase{"BroadcastReachesEveryDevice", {"--address", "1,2"},
                {{"00 06 00 67 00 0A ~", ""},
                 {"01 03 00 00 00 01 ~", "01 03 02 00 F5 ~"},
                 {"02 03 00 00 00 01 ~", "02 03 02 00 F5 ~"}}},
        // Faults for a master that verifies what it wrote.
        RawCase{"StoreWrongTemperatureCalibration", {"--store-wrong", "temp-cal"},
                {{"01 06 00 67 00 0F ~", "01 06 00 67 00 0F ~"},
                 {kReadSettings, "01 03 0C 00 01 00 03 00 00 00 0A 00 00 00 69 ~"}}},
        RawCase{"StoreWrongLeavesOtherFieldsAlone", {"--store-wrong", "temp-cal"},
                {{"01 06 00 68 00 05 ~", "01 06 00 68 00 05 ~"},
                 {kReadSettings, "01 03 0C 00 01 00 03 00 00 00 00 00 05 00 69 ~"}}},
        RawCase{"StoreWrongAddress", {"--store-wrong", "address"},
                {{"01 06 00 64 00 02 ~", "01 06 00 64 00 02 ~"},
                 {"02 03 00 64 00 01 ~", ""},
                 {"03 03 00 64 00 01 ~", "03 03 02 00 03 ~"}}},
        RawCase{"StoreWrongBaudLeavesTheRate", {"--store-wrong", "baud"},
                {{"01 06 00 65 00 03 ~", "01 06 00 65 00 03 ~"}, {kReadSettings, ""}}},
        RawCase{"SilentAfterWrite", {"--silent-after-write"},
                {{kReadData, kDataReply},
                 {"01 06 00 67 00 0F ~", "01 06 00 67 00 0F ~"},
                 {kReadData, ""},
                 {kFindAddress, ""}}},
        RawCase{"SilentAfterWriteNotAfterARefusal", {"--silent-after-write"},
                {{"01 06 00 65 00 09 ~", "01 86 03 ~"}, {kReadData, kDataReply}}},
        RawCase{"Silent", {"--silent"}, {{kReadData, ""}, {"01 06 00 64 00 02 ~", ""}, {kFindAddress, ""}}},
        RawCase{"ForcedException2", {"--exception", "2"},
                {{kReadData, "01 83 02 C0 F1"},
                 {"01 06 00 64 00 02 ~", "01 86 02 ~"},
                 {kFindAddress, "FF 83 02 ~"},
                 {"02 03 00 00 00 02 ~", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The noise bytes in front of a reply, as the client receives them.
Bytes NoiseBeforeReply(const Args& args, const std::string& logPath)
{
    // Starts its own simulator with a log at logPath, sends one read and collects bytes until the
    // known reply appears at the end. What precedes it is returned. The simulator is gone when
    // this returns, so the caller can read the log.
    Args all = args;
    all.insert(all.end(), {"--log", logPath});
    Sim sim(all);
    RawClient client(sim.Path());
    client.Write(Hex(kReadData));
    const Bytes reply = Hex(kDataReply);
    Bytes got;
    const auto deadline = Clock::now() + 2s;
    // The length of the noise is not known beforehand, so the end of what has arrived is compared
    // backwards with the reply. The size is tested first because std::equal would otherwise run
    // past the start of got.
    while (Clock::now() < deadline &&
           !(got.size() >= reply.size() && std::equal(reply.rbegin(), reply.rend(), got.rbegin()))) {
        // One byte at a time, so that collecting stops exactly at the end of the reply.
        const Bytes more = client.Read(1, 2s);
        got.insert(got.end(), more.begin(), more.end());
    }
    // Between three and six bytes of noise are accepted in front of the reply.
    EXPECT_GE(got.size(), reply.size() + 3) << ToHex(got);
    EXPECT_LE(got.size(), reply.size() + 6) << ToHex(got);
    // The checks above do not stop the function, so a reply cut short still gets here; the
    // subtraction would then wrap round to a huge size.
    got.resize(got.size() >= reply.size() ? got.size() - reply.size() : 0);
    return got;
}

// On RS-485 two drivers at once give a 0 bit wherever either sends one.
TEST(SimReplies, AnswersTo255CollideIntoOneBurst)
{
    // All three devices answer the search for an address at once. Their replies differ in the
    // address byte and the checksum, and the client must see a single frame's length of bytes, not
    // three replies in a row.
    Sim sim({"--address", "1,2,3"});
    RawClient client(sim.Path());
    client.Write(Hex(kFindAddress));
    // Starts from the first device's reply and ANDs the other two into it. The address byte
    // becomes 01 & 02 & 03 = 00, while the bytes the replies share stay as they are.
    Bytes expected = Hex("FF 03 02 00 01 ~");
    for (const char* other : {"FF 03 02 00 02 ~", "FF 03 02 00 03 ~"}) {
        const Bytes reply = Hex(other);
        for (std::size_t i = 0; i < reply.size(); ++i)
            expected[i] &= reply[i];
    }
    const Bytes got = client.Read(expected.size());
    EXPECT_EQ(ToHex(got), ToHex(expected));
    // A master must be able to tell the collision from a real answer, so the merged bytes must not
    // pass the checksum.
    EXPECT_FALSE(CrcValid(got.data(), got.size()));
    EXPECT_EQ(ToHex(client.Drain(200ms)), "");
}

TEST(SimReplies, NoiseGoesBeforeTheReplyAndIsLogged)
{
    const TestDir dir("sim-noise");
    const std::string log = dir.Path("sim.log");
    const Bytes noise = NoiseBeforeReply({"--noise", "--seed", "7"}, log);
    // The noise must not form a valid frame by itself, or a client could take it for a reply.
    EXPECT_FALSE(CrcValid(noise.data(), noise.size())) << ToHex(noise);
    // The log is read before the second run at the end of the test, which is given the same path.
    std::vector<std::string> kinds;
    for (const LogLine& line : ReadLog(log))
        kinds.push_back(line.kind + ": " + line.bytes);
    // Checks the order as well as the content: the request, then the noise exactly as the client
    // received it, then the reply without the noise.
    EXPECT_EQ(kinds, (std::vector<std::string>{std::string("RX: ") + kReadData, "NOISE: " + ToHex(noise),
                                               std::string("TX: ") + kDataReply}));
    // The seed makes a run repeatable.
    EXPECT_EQ(ToHex(NoiseBeforeReply({"--noise", "--seed", "7"}, log)), ToHex(noise));
}

TEST(SimLine, SurvivesClientsComingAndGoing)
{
    // One simulator serves all twenty clients in turn, so damage done by one round shows up in a
    // later one.
    Sim sim;
    // The fixed seed produces the same garbage in every run, which keeps a failure repeatable.
    std::mt19937 random(1);
    for (int round = 0; round < 20; ++round) {
        RawClient client(sim.Path());
        // Rounds 0 and 3 of every four go on to the exchange below the switch. Rounds 1 and 2 use
        // continue, which leaves the switch and the round and closes the client at once; their
        // effect is judged by the rounds that follow.
        switch (round % 4) {
        case 1: // leaves in the middle of a request
            client.Write(Hex("01 03 00"));
            continue;
        case 2: // leaves before reading its reply
            client.Write(Hex(kReadData));
            // Gives the simulator time to answer, so that the reply is left behind unread.
            LineSilence();
            continue;
        case 3: { // a run of garbage longer than any frame
            Bytes garbage(600);
            for (auto& b : garbage)
                b = static_cast<std::uint8_t>(random());
            client.Write(garbage);
            // Ends the garbage as a frame of its own; otherwise the valid request below would be
            // taken as its continuation.
            LineSilence();
            break;
        }
        default:
            break;
        }
        client.Write(Hex(kReadData));
        EXPECT_EQ(ToHex(client.Read(9)), kDataReply) << "round " << round;
        LineSilence();
    }
    // An exit status of 0 shows that the simulator lived through every round and still stops
    // normally.
    EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
}

class SimStop : public ::testing::TestWithParam<int> {};

TEST_P(SimStop, EndsCleanlyOnTheSignal)
{
    // The inner block proves that the simulator is serving and then closes the client, so the
    // signal arrives with nobody connected.
    Sim sim;
    {
        RawClient client(sim.Path());
        client.Write(Hex(kReadData));
        EXPECT_EQ(ToHex(client.Read(9)), kDataReply);
    }
    EXPECT_EQ(sim.Process().Stop(GetParam()).exitStatus, 0) << sim.Process().Err();
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

struct WaitCase {
    const char* name;
    std::vector<std::string> args; // a reply that waits a minute, in one way or another
};

// Here the client stays connected and a reply is pending when the signal arrives, unlike in
// SimStop.
class SimStopDuringReply : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SimStopDuringReply, EndsAtOnce)
{
    Sim sim(GetParam().args);
    RawClient client(sim.Path());
    client.Write(Hex(kReadData));
    std::this_thread::sleep_for(200ms); // the request is in and its reply is waiting
    // The 5 s limit is a twelfth of the configured wait, so a simulator that sleeps its wait out
    // before looking at the signal is reported as timed out.
    const ProcessResult r = sim.Process().Stop(SIGTERM, 5s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// 60000 ms is put into a different delay each time, because an interruptible wait in one place
// says nothing about the others. With --split 1 the gap falls inside the reply and not before it.
INSTANTIATE_TEST_SUITE_P(Waits, SimStopDuringReply, ::testing::Values(
    WaitCase{"Turnaround", {"--turnaround", "60000"}},
    WaitCase{"SplitGap", {"--split", "1", "--split-gap", "60000"}},
    WaitCase{"NoiseGap", {"--noise-gap", "60000"}},
    WaitCase{"PacedAfterTurnaround", {"--pace", "--turnaround", "60000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --port serves a device it is given; a pseudo-terminal made here stands in for the serial port,
// and its master shows the settings the simulator put on the line.
TEST(SimLine, ServesAGivenDeviceAndAppliesTheNewBaudRate)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[256] = {};
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    // Only the name is needed from here on; the simulator opens the slave side itself.
    close(slave);
    // On Linux, asking the master for its settings returns those of the slave, so this sees the
    // rate the simulator has set.
    const auto speed = [master] {
        termios tio{};
        tcgetattr(master, &tio);
        return cfgetospeed(&tio);
    };
    // Writes a request and gathers the reply until replyLength bytes are in or 2 s have passed. It
    // may return fewer bytes, or a few more when they arrive in the same read; the caller's
    // comparison catches both.
    const auto exchange = [master](const Bytes& request, std::size_t replyLength) {
        EXPECT_EQ(write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        Bytes got;
        const auto deadline = Clock::now() + 2s;
        while (got.size() < replyLength && Clock::now() < deadline) {
            std::uint8_t buffer[64];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
            else
                std::this_thread::sleep_for(1ms);
        }
        return got;
    };
    // Must come before the first exchange: a blocking read would hold the loop there and its
    // deadline would never be looked at.
    fcntl(master, F_SETFL, O_NONBLOCK);
    {
        Sim sim({"--port", name, "--baud", "19200"});
        EXPECT_EQ(sim.Path(), name);
        // Read straight after the start, so the rate must already be set by the time the simulator
        // has reported its path.
        EXPECT_EQ(speed(), B19200);
        // The length is 3 header bytes, 12 data bytes and 2 checksum bytes, 17 in all. The baud
        // index is 4 for 19200, where the default settings show 3.
        EXPECT_EQ(ToHex(exchange(Hex(kReadSettings), 17)),
                  ToHex(Hex("01 03 0C 00 01 00 04 00 00 00 00 00 00 00 69 ~")));
        // Writes index 0 to register 0x65, the baud setting. A single write is echoed, so the
        // reply is the same 8 bytes.
        const Bytes toBaud1200 = Hex("01 06 00 65 00 00 ~");
        EXPECT_EQ(ToHex(exchange(toBaud1200, 8)), ToHex(toBaud1200));
        // The echo can arrive before the new rate is in force, so the rate is polled for up to 2 s
        // and not checked once.
        const auto deadline = Clock::now() + 2s;
        while (speed() != B1200 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(speed(), B1200);
        EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
    }
    close(master);
}

} // namespace
} // namespace movara::simtest
