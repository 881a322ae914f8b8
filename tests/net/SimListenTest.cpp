// movara-sim --listen against real clients on real sockets: a raw TCP client for tcp:, and
// for mbtcp: mbpoll, a libmodbus TCP client and our own Modbus TCP framing.

#include "Hex.h"
#include "Mbap.h"
#include "PortAddress.h"
#include "NetPeers.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace movara::test {
namespace {

using namespace std::chrono_literals;

// Requests and replies of the transmitter, worked by hand (Modbus RTU, 9600 N 8 1).
constexpr const char* kFind = "FF 03 00 64 00 01 D0 0B";
// The reply keeps the FF of the request as its sender and carries the device's own address, 00 01,
// in its two data bytes.
constexpr const char* kFindReply = "FF 03 02 00 01 50 50";
constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
// Four data bytes follow the count: 00 EB is 235, a temperature of 23.5, and 02 30 is 560, a
// humidity of 56.0. Later tests read the same defaults as the registers 235 and 560.
constexpr const char* kReadDataReply = "01 03 04 00 EB 02 30 8B 73";

// A simulator listening on `where` (tcp:HOST:0 or mbtcp:HOST:0) and where it says to connect.
struct ListeningSim {
    // Declared before address because members are constructed in this order: the simulator must be
    // running before its Port() can be parsed.
    SimProcess sim;
    PortAddress address;

    // Port 0 in `where` leaves the choice of a free port to the system, so tests don't collide on
    // a fixed number. Clients must therefore use `address`, which holds what the simulator
    // reported, not `where`.
    explicit ListeningSim(const std::string& where, const std::vector<std::string>& more = {})
        : sim(Argv(where, more)), address(ParsePortAddress(sim.Port()))
    {
    }

    // Static because it is called in the initializer list, before the members exist. Further
    // options go behind --listen.
    static std::vector<std::string> Argv(const std::string& where, const std::vector<std::string>& more)
    {
        std::vector<std::string> argv{MOVARA_SIM_PATH, "--listen", where};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    TcpClient Connect() const { return TcpClient(address.host, address.port); }
};

class RawListen : public ::testing::TestWithParam<const char*> {
protected:
    // An IPv6 parameter keeps its brackets, giving tcp:[::1]:0, so that the colons of the host
    // stay apart from the one before the port.
    std::string Where() const { return std::string("tcp:") + GetParam() + ":0"; }
};

TEST_P(RawListen, AnswersTheFrameAsOnTheWireFfIncluded)
{
    // A calibration of -0.1 is -1 tenth, which appears as FF FF in the fourth register of the
    // settings reply below.
    ListeningSim sim(Where(), {"--temp-cal", "-0.1"});
    EXPECT_EQ(sim.address.scheme, PortScheme::Tcp);
    TcpClient client = sim.Connect();
    client.Write(Hex(kFind));
    EXPECT_EQ(ToHex(client.Read(7)), kFindReply);
    client.Write(Hex("01 03 00 64 00 06 ~"));
    // Six registers make 3 leading bytes, 12 data bytes and 2 CRC bytes, the 17 that are read
    // here.
    EXPECT_EQ(ToHex(client.Read(17)), ToHex(Hex("01 03 0C 00 01 00 03 00 00 FF FF 00 00 00 69 ~")));
}

TEST_P(RawListen, ServesOneClientAtATimeAndTheNextOnceItLeaves)
{
    ListeningSim sim(Where());
    // Held by pointer so that this client can be destroyed in the middle of the test while the
    // simulator and the second client live on.
    auto first = std::make_unique<TcpClient>(sim.address.host, sim.address.port);
    first->Write(Hex(kReadData));
    EXPECT_EQ(ToHex(first->Read(9)), kReadDataReply);
    TcpClient second = sim.Connect();
    // This request is sent once and not repeated after the first client leaves, so the simulator
    // must still answer bytes that arrived while the client was waiting.
    second.Write(Hex(kReadData));
    EXPECT_TRUE(second.Drain(300ms).empty()) << "served while another client holds the line";
    first.reset();
    EXPECT_EQ(ToHex(second.Read(9)), kReadDataReply);
}

TEST_P(RawListen, KeepsItsFaultsSplitNoiseSilenceExceptions)
{
    {
        ListeningSim sim(Where(), {"--split", "3:40"});
        TcpClient client = sim.Connect();
        client.Write(Hex(kReadData));
        // ReadSome shows where the first piece ends. Read(3) would pass on an undivided reply as
        // well.
        EXPECT_EQ(ToHex(client.ReadSome()), "01 03 04");
        EXPECT_EQ(ToHex(client.Read(6)), "00 EB 02 30 8B 73");
    }
    {
        ListeningSim sim(Where(), {"--noise-bytes", "4", "--noise-gap", "30", "--seed", "7"});
        TcpClient client = sim.Connect();
        client.Write(Hex(kReadData));
        // Just the number of noise bytes is compared, not their values. The reply must then follow
        // whole and unchanged.
        EXPECT_EQ(client.ReadSome().size(), 4u);
        EXPECT_EQ(ToHex(client.Read(9)), kReadDataReply);
    }
    {
        ListeningSim sim(Where(), {"--address", "1,2", "--silent-address", "2", "--exception", "2,1"});
        TcpClient client = sim.Connect();
        client.Write(Hex(kReadData));
        // An exception repeats the function with its high bit set, 03 becoming 83, followed by the
        // exception code 02.
        EXPECT_EQ(ToHex(client.Read(5)), "01 83 02 C0 F1");
        client.Write(Hex("02 03 00 00 00 02 ~"));
        EXPECT_TRUE(client.Drain(300ms).empty());
    }
}

TEST_P(RawListen, PacesTheReplyAtTheDevicesRate)
{
    // At 1200 baud the 9-byte reply alone takes 75 ms on the wire, the request's 8 bytes 67 ms.
    ListeningSim sim(Where(), {"--baud", "1200", "--pace"});
    TcpClient client = sim.Connect();
    // Taken before the write so that the time of the request on the wire counts too. With 10 bits
    // a byte, 8 and 9 bytes at 1200 baud need about 142 ms together, just above the 140 ms
    // demanded below.
    const auto start = std::chrono::steady_clock::now();
    client.Write(Hex(kReadData));
    EXPECT_EQ(ToHex(client.Read(9)), kReadDataReply);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

// Test names may not contain the dots, colons and brackets of the parameters, so the index is
// turned into a name. The order of the values and this mapping must be changed together.
INSTANTIATE_TEST_SUITE_P(Loopback, RawListen, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

class MbtcpListen : public ::testing::TestWithParam<const char*> {
protected:
    std::string Where() const { return std::string("mbtcp:") + GetParam() + ":0"; }
};

// A libmodbus TCP client, the master most Modbus TCP tools are built on.
struct LibmodbusClient {
    // Owned by this struct: created in the constructor, closed and freed in the destructor. Tests
    // use it directly to change the unit on an open connection.
    modbus_t* ctx;
    LibmodbusClient(const PortAddress& address, int unit)
        : ctx(modbus_new_tcp_pi(address.host.c_str(), std::to_string(address.port).c_str()))
    {
        modbus_set_slave(ctx, unit);
        // Seconds and microseconds: a silent unit makes a read fail after 400 ms.
        modbus_set_response_timeout(ctx, 0, 400000);
        // ADD_FAILURE records the failure without returning. The fatal assertions can't be used in
        // a constructor, because they return from the function.
        if (modbus_connect(ctx) != 0)
            ADD_FAILURE() << "libmodbus cannot connect: " << modbus_strerror(errno);
    }
    ~LibmodbusClient()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // The registers, or the errno of the failure as a negative count.
    std::vector<int> Read(int first, int count)
    {
        std::vector<std::uint16_t> registers(static_cast<std::size_t>(count));
        // The call gives the number of registers read, or -1 with errno set. The braces in the
        // failure branch build a vector of one element, so a failed read of two registers can't
        // equal a good result.
        if (modbus_read_registers(ctx, first, count, registers.data()) != count)
            return {-errno};
        return {registers.begin(), registers.end()};
    }
};

TEST_P(MbtcpListen, ThreeDevicesBehindTheGatewayOneSilent)
{
    // The temperatures are given in degrees and read back in tenths: 20 becomes 200 and 21 becomes
    // 210, while the humidity stays at its default of 560.
    ListeningSim sim(Where(), {"--address", "1,2,3", "--silent-address", "3", "--temperature", "20,21,22"});
    EXPECT_EQ(sim.address.scheme, PortScheme::Mbtcp);
    // One connection, one unit after the other, as a master polls a line.
    LibmodbusClient client(sim.address, 1);
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{200, 560}));
    modbus_set_slave(client.ctx, 2);
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{210, 560}));
    modbus_set_slave(client.ctx, 3);
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{-ETIMEDOUT}));
    modbus_set_slave(client.ctx, 1);
    // Drops bytes still waiting on the connection, so that nothing left from the failed read of
    // unit 3 is taken for unit 1's answer.
    modbus_flush(client.ctx);
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{200, 560}));
}

TEST_P(MbtcpListen, AnExceptionTravelsAsAModbusTcpException)
{
    ListeningSim sim(Where(), {"--exception", "4"});
    LibmodbusClient client(sim.address, 1);
    // Exception code 4 reaches the caller as libmodbus's own error EMBXSFAIL, which sets it apart
    // from the ETIMEDOUT of a silent unit.
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{-EMBXSFAIL}));
}

TEST_P(MbtcpListen, ReadsWritesAndFindsThroughLibmodbus)
{
    ListeningSim sim(Where(), {"--temp-cal", "-0.1"});
    LibmodbusClient client(sim.address, 1);
    // The calibration is already applied to the reading: 235 - 1 = 234.
    EXPECT_EQ(client.Read(0, 2), (std::vector<int>{234, 560}));
    EXPECT_EQ(client.Read(0x64, 6), (std::vector<int>{1, 3, 0, 0xFFFF, 0, 105}));
    // Address 1, indexes 3 and 0, then the calibrations in tenths: 0xFFEC is -20, or -2.0 for
    // temperature, and 0x000F is 15, or 1.5 for humidity. The sixth register, the version, is not
    // written.
    const std::uint16_t settings[5] = {1, 3, 0, 0xFFEC, 0x000F};
    ASSERT_EQ(modbus_write_registers(client.ctx, 0x64, 5, settings), 5) << modbus_strerror(errno);
    // Reading back shows that the values were stored and not merely acknowledged.
    EXPECT_EQ(client.Read(0x64, 5), (std::vector<int>{1, 3, 0, 0xFFEC, 0x000F}));
    // 255 is the FF of the find request, so the address register must answer here too, whatever
    // the device's own address is.
    modbus_set_slave(client.ctx, 255);
    EXPECT_EQ(client.Read(0x64, 1), (std::vector<int>{1}));
}

TEST_P(MbtcpListen, AnswersMbpoll)
{
    ListeningSim sim(Where());
    const std::string host = sim.address.host;
    // With -0 references count from 0, so -r 0 is the first register, and -c 2 reads temperature
    // and humidity. With -1 mbpoll polls once and exits; otherwise it would go on polling and
    // RunProcess would have no exit status to return.
    const ProcessResult r = RunProcess({MOVARA_MBPOLL_PATH, "-m", "tcp", "-p", std::to_string(sim.address.port),
                                        "-a", "1", "-r", "0", "-c", "2", "-0", "-1", "-o", "1", host});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[0]: \t235"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[1]: \t560"), std::string::npos) << r.out;
}

TEST_P(MbtcpListen, ALateReplyIsDiscardedAsStaleAndTheCurrentOneTaken)
{
    // The device needs 300 ms; the client gives up on its first request after 100 ms and asks
    // again, so the first reply arrives while the second is awaited.
    ListeningSim sim(Where(), {"--turnaround", "300"});
    TcpClient client = sim.Connect();
    MbapFraming framing;
    const Bytes request = Hex(kReadData);
    client.Write(framing.Wrap(request.data(), request.size()));
    Bytes rtu;
    Bytes got = client.Drain(100ms);
    framing.Accept(got.data(), got.size(), rtu);
    ASSERT_TRUE(rtu.empty());
    // The RTU request is the same as before, so the two replies can be told apart just by what the
    // framing puts around them, the transaction number.
    client.Write(framing.Wrap(request.data(), request.size()));
    // Two replies of 13 bytes: a Modbus TCP header of 7 bytes including the unit, then function,
    // count and 4 data bytes, without a CRC.
    got = client.Read(26, 2s);
    framing.Accept(got.data(), got.size(), rtu);
    // `rtu` must hold one reply, with address and CRC restored. The stale one adds nothing to it
    // and is counted as one rejection.
    EXPECT_EQ(ToHex(rtu), kReadDataReply);
    EXPECT_EQ(framing.Rejected(), 1u);
}

TEST_P(MbtcpListen, NoiseAheadOfTheReplyIsSkippedBySearchingForTheHeader)
{
    ListeningSim sim(Where(), {"--noise-bytes", "5", "--noise-gap", "0", "--seed", "3", "--split", "4:10"});
    TcpClient client = sim.Connect();
    MbapFraming framing;
    const Bytes request = Hex(kReadData);
    client.Write(framing.Wrap(request.data(), request.size()));
    // 5 noise bytes and one 13-byte reply. Read gathers them across the split, and Accept then
    // gets them in a single call.
    const Bytes got = client.Read(5 + 13);
    Bytes rtu;
    framing.Accept(got.data(), got.size(), rtu);
    EXPECT_EQ(ToHex(rtu), kReadDataReply);
    // The five noise bytes count as one rejection, not as five.
    EXPECT_EQ(framing.Rejected(), 1u);
}

TEST_P(MbtcpListen, LetsGoOfAClientThatSendsNoModbusTcp)
{
    ListeningSim sim(Where());
    {
        TcpClient client = sim.Connect();
        client.Write(Hex(kFind)); // RTU where an ADU belongs: protocol id 0x0064
        EXPECT_TRUE(client.ClosedByPeer(2s));
    }
    // A new client must be served after the bad one was dropped, so the simulator may not exit or
    // keep the line occupied.
    LibmodbusClient next(sim.address, 1);
    EXPECT_EQ(next.Read(0, 2), (std::vector<int>{235, 560}));
}

INSTANTIATE_TEST_SUITE_P(Loopback, MbtcpListen, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

// In these rows status 2 goes with bad or conflicting options and status 1 with an address that
// can't be opened.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

class ListenRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ListenRefused, SaysWhyInOneLine)
{
    std::vector<std::string> argv{MOVARA_SIM_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // A simulator that wrongly accepted its options would go on listening, so the wait is bounded
    // at 10 seconds.
    const ProcessResult r = RunProcess(argv, {.timeoutMs = 10000});
    EXPECT_EQ(r.exitStatus, GetParam().status);
    // The whole error output is compared, so an extra line fails the test as much as a wrong one.
    EXPECT_EQ(r.err, std::string("movara-sim: ") + GetParam().message + "\n");
    EXPECT_EQ(r.out, "");
}

// AddressNotHere takes its host from a range reserved for documentation, which no local interface
// should have. Its port is 0, so the failure can't come from a port in use.
INSTANTIATE_TEST_SUITE_P(
    Options, ListenRefused,
    ::testing::Values(
        RefusedCase{"NotAScheme", {"--listen", "udp:5020"}, 2,
                    "--listen: bad listen address \"udp:5020\": use tcp:[HOST:]PORT or mbtcp:[HOST:]PORT"},
        RefusedCase{"WithPort", {"--listen", "tcp:0", "--port", "/dev/null"}, 2,
                    "--listen and --port exclude each other: serve a line or the network"},
        RefusedCase{"AddressNotHere", {"--listen", "tcp:192.0.2.1:0"}, 1,
                    "cannot listen on tcp:192.0.2.1:0: Cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized suite is registered as Options/ListenRefused, so this plain test can share the
// name without a clash.
TEST(ListenRefused, APortInUseIsNamed)
{
    // Must live until the second simulator has finished, since it is what keeps the port occupied.
    ListeningSim first("tcp:127.0.0.1:0");
    const std::string where = "tcp:127.0.0.1:" + std::to_string(first.address.port);
    const ProcessResult r = RunProcess({MOVARA_SIM_PATH, "--listen", where}, {.timeoutMs = 10000});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "movara-sim: cannot listen on " + where + ": Address already in use\n");
}

} // namespace
} // namespace movara::test
