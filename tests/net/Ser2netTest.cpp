// The simulator's pseudo-terminal behind the serial servers users run: Debian's ser2net in raw
// and RFC 2217 mode, and socat in raw mode. RFC 2217 is spoken with the engine's Telnet
// client; ser2net sets the pseudo-terminal's line, and the simulator answers only at its own.

#include "Hex.h"
#include "NetPeers.h"
#include "Process.h"
#include "Telnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace movara::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFind = "FF 03 00 64 00 01 D0 0B";
constexpr const char* kFindReply = "FF 03 02 00 01 50 50";
constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
constexpr const char* kReadDataReply = "01 03 04 00 EB 02 30 8B 73";

SimProcess StartSim(const std::vector<std::string>& more = {})
{
    std::vector<std::string> argv{MOVARA_SIM_PATH};
    argv.insert(argv.end(), more.begin(), more.end());
    return SimProcess(argv);
}

// A Telnet COM Port Control session with ser2net, through the engine's codec.
class Rfc2217Session {
public:
    Rfc2217Session(const Ser2net& server) : tcp(server.Host(), server.Port()), telnet(true)
    {
        tcp.Write(telnet.Opening());
        Pump([this] { return telnet.ComPortAgreed(); }, "COM-PORT-OPTION agreed");
    }

    // Sets the line and waits for ser2net's answer to all four settings.
    ComPortLine SetLine(const ComPortLine& line)
    {
        tcp.Write(telnet.SetLine(line));
        Pump([this] { return telnet.ServerLine().has_value(); }, "the line's answers");
        return *telnet.ServerLine();
    }

    // Sends the RTU frame (0xFF doubled) and returns the data that came back within the time,
    // up to `count` bytes.
    Bytes Transact(const Bytes& request, std::size_t count, std::chrono::milliseconds timeout = 1s)
    {
        Bytes out;
        AppendTelnetData(out, request.data(), request.size());
        tcp.Write(out);
        data.clear();
        const auto deadline = Clock::now() + timeout;
        while (data.size() < count && Clock::now() < deadline)
            Take(tcp.ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
        return data;
    }

private:
    template <typename Done>
    void Pump(Done done, const char* what)
    {
        const auto deadline = Clock::now() + 5s;
        while (!done() && Clock::now() < deadline)
            Take(tcp.ReadSome(100ms));
        if (!done())
            ADD_FAILURE() << "ser2net gave no " << what;
    }

    void Take(const Bytes& bytes)
    {
        Bytes reply;
        telnet.Accept(bytes.data(), bytes.size(), data, reply);
        if (!reply.empty())
            tcp.Write(reply);
    }

    TcpClient tcp;
    TelnetClient telnet;
    Bytes data;
};

class Ser2netRfc2217 : public ::testing::TestWithParam<const char*> {};

TEST_P(Ser2netRfc2217, SetsTheLineAtTheFarEndAndTheDeviceAnswersOnlyThere)
{
    // Two devices the sweep of a scan must find: at 1200 O and at 19200 N.
    SimProcess sim = StartSim({"--address", "1,2", "--baud", "1200,19200", "--parity", "O,N", "--parity-check"});
    Ser2net server(sim.Port(), Ser2net::Rfc2217, GetParam());
    Rfc2217Session session(server);

    const Bytes read1 = Hex("01 03 00 00 00 02 ~");
    const Bytes read2 = Hex("02 03 00 00 00 02 ~");
    // At ser2net's own 9600 N neither hears.
    EXPECT_TRUE(session.Transact(read1, 9, 300ms).empty());

    EXPECT_EQ(session.SetLine({19200, 8, 'N', 1}), (ComPortLine{19200, 8, 'N', 1}));
    EXPECT_EQ(ToHex(session.Transact(read2, 9)), ToHex(Hex("02 03 04 00 EB 02 30 ~")));
    EXPECT_TRUE(session.Transact(read1, 9, 300ms).empty());

    // The rate alone is not enough: device 1 hears only odd parity.
    session.SetLine({1200, 8, 'N', 1});
    EXPECT_TRUE(session.Transact(read1, 9, 300ms).empty());
    EXPECT_EQ(session.SetLine({1200, 8, 'O', 1}), (ComPortLine{1200, 8, 'O', 1}));
    EXPECT_EQ(ToHex(session.Transact(read1, 9)), ToHex(Hex("01 03 04 00 EB 02 30 ~")));
    EXPECT_TRUE(session.Transact(read2, 9, 300ms).empty());
    // (From odd back to none ser2net clears PARENB and leaves PARODD, which a pseudo-terminal
    // shows as odd; a real line has no parity then. So the sweep here ends at odd.)
}

TEST_P(Ser2netRfc2217, CarriesFfBothWaysIntact)
{
    // Find goes to FF; a calibration of -0.1 comes back as FF FF.
    SimProcess sim = StartSim({"--temp-cal", "-0.1", "--hum-cal", "-0.1"});
    Ser2net server(sim.Port(), Ser2net::Rfc2217, GetParam());
    Rfc2217Session session(server);
    session.SetLine({9600, 8, 'N', 1});
    EXPECT_EQ(ToHex(session.Transact(Hex(kFind), 7)), kFindReply);
    EXPECT_EQ(ToHex(session.Transact(Hex("01 03 00 64 00 06 ~"), 17)),
              ToHex(Hex("01 03 0C 00 01 00 03 00 00 FF FF FF FF 00 69 ~")));
}

TEST_P(Ser2netRfc2217, FollowsTheDeviceAfterAWriteChangesItsRate)
{
    SimProcess sim = StartSim();
    Ser2net server(sim.Port(), Ser2net::Rfc2217, GetParam());
    Rfc2217Session session(server);
    session.SetLine({9600, 8, 'N', 1});
    // Baud index 4 (19200), parity 0, calibrations -2.0 and 1.5: acknowledged at the old rate.
    const Bytes write = Hex("01 10 00 64 00 05 0A 00 01 00 04 00 00 FF EC 00 0F ~");
    EXPECT_EQ(ToHex(session.Transact(write, 8)), ToHex(Hex("01 10 00 64 00 05 ~")));
    EXPECT_TRUE(session.Transact(Hex(kReadData), 9, 300ms).empty()) << "still heard at 9600";
    session.SetLine({19200, 8, 'N', 1});
    EXPECT_EQ(ToHex(session.Transact(Hex("01 03 00 64 00 06 ~"), 17)),
              ToHex(Hex("01 03 0C 00 01 00 04 00 00 FF EC 00 0F 00 69 ~")));
}

INSTANTIATE_TEST_SUITE_P(Loopback, Ser2netRfc2217, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

class RawServer : public ::testing::TestWithParam<const char*> {};

TEST_P(RawServer, Ser2netPassesFramesUntouchedAtItsOwnLine)
{
    SimProcess sim = StartSim({"--temp-cal", "-0.1"});
    Ser2net server(sim.Port(), Ser2net::Raw, GetParam());
    TcpClient client(server.Host(), server.Port());
    client.Write(Hex(kFind));
    EXPECT_EQ(ToHex(client.Read(7)), kFindReply);
    client.Write(Hex("01 03 00 64 00 06 ~"));
    EXPECT_EQ(ToHex(client.Read(17)), ToHex(Hex("01 03 0C 00 01 00 03 00 00 FF FF 00 00 00 69 ~")));
}

TEST_P(RawServer, SocatPassesFramesUntouched)
{
    SimProcess sim = StartSim();
    SocatRelay relay(sim.Port(), GetParam());
    TcpClient client(relay.Host(), relay.Port());
    client.Write(Hex(kReadData));
    EXPECT_EQ(ToHex(client.Read(9)), kReadDataReply);
    client.Write(Hex(kFind));
    EXPECT_EQ(ToHex(client.Read(7)), kFindReply);
}

TEST_P(RawServer, Ser2netRawCannotReachADeviceAtAnotherLine)
{
    // What makes a scan sweep over raw TCP meaningless: the server's line is fixed.
    SimProcess sim = StartSim({"--baud", "19200"});
    Ser2net server(sim.Port(), Ser2net::Raw, GetParam());
    TcpClient client(server.Host(), server.Port());
    client.Write(Hex(kReadData));
    EXPECT_TRUE(client.Drain(300ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, RawServer, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

} // namespace
} // namespace movara::test
