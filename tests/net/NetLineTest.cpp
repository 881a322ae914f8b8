// The network transports of the line layer against real servers on real sockets: the
// simulator's raw and Modbus TCP listeners, and ser2net with RFC 2217 in front of its pty.

#include "Hex.h"
#include "MbtcpLine.h"
#include "NetPeers.h"
#include "Process.h"
#include "Rfc2217Line.h"
#include "TcpLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movara::test {
namespace {

using namespace std::chrono_literals;
using line::Clock;
using line::ReadStatus;

// Asks address 255 for one register, 0x64; the reply carries the device's own address, 1. The last
// two bytes of each frame are its checksum. The spacing and capitals matter, since replies are
// compared as text from ToHex.
constexpr const char* kFind = "FF 03 00 64 00 01 D0 0B";
constexpr const char* kFindReply = "FF 03 02 00 01 50 50";
constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
// 00 EB is 235 tenths and 02 30 is 560: the simulator's default 23.5 and 56.0.
constexpr const char* kReadDataReply = "01 03 04 00 EB 02 30 8B 73";

// The SimProcess is built directly in the caller's variable, so returning it neither copies nor
// moves the running process.
SimProcess Listening(const std::string& where, const std::vector<std::string>& more = {})
{
    std::vector<std::string> argv{MOVARA_SIM_PATH, "--listen", where};
    argv.insert(argv.end(), more.begin(), more.end());
    return SimProcess(argv);
}

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
// failed open the caller still gets the transport, not open.
std::unique_ptr<line::TcpLine> Opened(const std::string& port, const line::LineSettings& settings = {})
{
    auto transport = line::MakeNetworkLine(ParsePortAddress(port));
    line::OpenError error;
    EXPECT_TRUE(transport->Open(settings, Clock::now() + 5s, &error)) << port << ": " << error.text;
    return transport;
}

// Reads until `count` bytes came or the time passed.
Bytes ReadFor(line::Line& transport, std::size_t count, std::chrono::milliseconds time = 2s)
{
    // One deadline covers all the reads, so bytes that trickle in cannot stretch the wait.
    const auto deadline = Clock::now() + time;
    Bytes got;
    while (got.size() < count) {
        std::uint8_t buffer[256];
        const line::ReadResult r = transport.Read(buffer, deadline);
        // Silence and a lost line both end the loop, and the caller gets whatever came before.
        if (r.status != ReadStatus::kData)
            break;
        // Whole reads are kept, so the result can be longer than `count`; surplus bytes then show
        // up in the caller's comparison.
        got.insert(got.end(), buffer, buffer + r.count);
    }
    return got;
}

void Send(line::Line& transport, const Bytes& bytes)
{
    // A failed ASSERT leaves only this function: the test is marked as failed but carries on after
    // the call.
    ASSERT_TRUE(transport.Write(bytes, Clock::now() + 2s));
}

int Option(int fd, int level, int name)
{
    // Stays 0 if the option cannot be read, so a check for 1 fails then as well.
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    return value;
}

class RawTransport : public ::testing::TestWithParam<const char*> {
protected:
    // Port 0 lets the system choose; tests take the real address from the simulator's Port(). The
    // IPv6 parameter brings its own brackets.
    std::string Where() const { return std::string("tcp:") + GetParam() + ":0"; }
};

TEST_P(RawTransport, CarriesFramesWithNagleOffAndKeepAliveOn)
{
    SimProcess sim = Listening(Where());
    auto transport = Opened(sim.Port());
    EXPECT_FALSE(transport->SetsLine());
    // With Nagle's algorithm on, a small request could be held back until earlier data is
    // acknowledged.
    EXPECT_EQ(Option(transport->Handle(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Option(transport->Handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
    Send(*transport, Hex(kFind));
    // Seven bytes: address, function, byte count, one register and the checksum. The data reply
    // below has two registers, hence nine.
    EXPECT_EQ(ToHex(ReadFor(*transport, 7)), kFindReply);
    Send(*transport, Hex(kReadData));
    EXPECT_EQ(ToHex(ReadFor(*transport, 9)), kReadDataReply);
}

TEST_P(RawTransport, ALateReplyIsDroppedBeforeTheNextRequest)
{
    SimProcess sim = Listening(Where(), {"--turnaround", "200"});
    auto transport = Opened(sim.Port());
    Send(*transport, Hex(kReadData));
    // Gives up after 50 ms while the device takes 200, so the reply is still on its way.
    EXPECT_TRUE(ReadFor(*transport, 9, 50ms).empty());
    std::this_thread::sleep_for(400ms);
    // All 9 bytes of the late reply are counted. A raw frame has nothing to tie it to its request,
    // so without this step the find below would read the old reply as its own.
    EXPECT_EQ(transport->DiscardInput(), 9u);
    Send(*transport, Hex(kFind));
    EXPECT_EQ(ToHex(ReadFor(*transport, 7)), kFindReply);
}

TEST_P(RawTransport, AServerStoppedLongerThanTheTimeoutCostsOneTimeout)
{
    SimProcess sim = Listening(Where());
    auto transport = Opened(sim.Port());
    sim.Process().Signal(SIGSTOP);
    // Succeeds although the server is stopped: the kernel takes the bytes in and holds them until
    // the process runs again.
    Send(*transport, Hex(kReadData));
    const auto start = Clock::now();
    std::uint8_t buffer[64];
    const line::ReadResult r = transport->Read(buffer, Clock::now() + 300ms);
    // Silence is not a loss: the connection still stands and can be used again once the server
    // resumes.
    EXPECT_EQ(r.status, ReadStatus::kNothing);
    EXPECT_LT(Clock::now() - start, 2s);
    sim.Process().Signal(SIGCONT);
    // Time for the resumed server to read the waiting request and answer it.
    std::this_thread::sleep_for(300ms);
    // The late reply is dropped, and the line goes on.
    EXPECT_EQ(transport->DiscardInput(), 9u);
    Send(*transport, Hex(kFind));
    EXPECT_EQ(ToHex(ReadFor(*transport, 7)), kFindReply);
}

TEST_P(RawTransport, AServerKilledMidTransactionIsALostLine)
{
    // The reply would take 2 s, so the kill comes while it is still owed.
    SimProcess sim = Listening(Where(), {"--turnaround", "2000"});
    auto transport = Opened(sim.Port());
    Send(*transport, Hex(kReadData));
    sim.Process().Signal(SIGKILL);
    std::uint8_t buffer[64];
    const line::ReadResult r = transport->Read(buffer, Clock::now() + 2s);
    EXPECT_EQ(r.status, ReadStatus::kLost);
    EXPECT_TRUE(transport->IsLost());
    // Closed, or reset when the request was still unread in the killed server's socket.
    EXPECT_TRUE(transport->LostReason() == "the server closed the connection"
                || transport->LostReason() == "the server reset the connection")
        << transport->LostReason();
    EXPECT_FALSE(transport->IsOpen());
    // A loss is final for this connection: reads keep reporting it, even with a deadline of now,
    // and writes fail.
    EXPECT_EQ(transport->Read(buffer, Clock::now()).status, ReadStatus::kLost);
    EXPECT_FALSE(transport->Write(Hex(kReadData), Clock::now() + 1s));
}

// Named by position, because the dots, colons and brackets of the addresses are not allowed in
// test names.
INSTANTIATE_TEST_SUITE_P(Loopback, RawTransport, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

// What an open that cannot succeed says, and that it ends by the deadline.
line::OpenError FailedOpen(const std::string& port, std::chrono::milliseconds timeout = 1s)
{
    auto transport = line::MakeNetworkLine(ParsePortAddress(port));
    line::OpenError error;
    const auto start = Clock::now();
    EXPECT_FALSE(transport->Open({}, Clock::now() + timeout, &error)) << port;
    // The extra second is for slow machines; the open itself has to end by its deadline.
    EXPECT_LT(Clock::now() - start, timeout + 1s) << port;
    EXPECT_FALSE(transport->IsOpen());
    return error;
}

TEST(NetworkOpen, ARefusedConnectionSaysSo)
{
    const std::uint16_t port = FreeTcpPort("127.0.0.1");
    EXPECT_EQ(FailedOpen("tcp://127.0.0.1:" + std::to_string(port)).text, "connection refused");
    EXPECT_EQ(FailedOpen("mbtcp://[::1]:" + std::to_string(FreeTcpPort("::1"))).text, "connection refused");
}

TEST(NetworkOpen, ANameThatDoesNotResolveSaysSo)
{
    // .invalid never resolves; where no name server answers at all, that is said too.
    const std::string text = FailedOpen("tcp://no-such-server.invalid:4001", 5s).text;
    // Only the start is compared, as the text may go on with the resolver's trouble.
    EXPECT_EQ(text.rfind("name not found", 0), 0u) << text;
}

TEST(NetworkOpen, AConnectThatHangsEndsAtTheTimeoutWithoutBlockingTheCaller)
{
    FullListener server;
    const std::string port = "tcp://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(FailedOpen(port, 500ms).text, "timed out connecting");

    // Step by step, as the window opens a line: no step blocks, the deadline ends it.
    auto transport = line::MakeNetworkLine(ParsePortAddress(port));
    const auto deadline = Clock::now() + 500ms;
    // BeginOpen only starts the attempt; each ContinueOpen moves it on and reports whether it is
    // still pending. The loop plays the part of an event loop that calls in every 20 ms.
    transport->BeginOpen({}, deadline);
    line::TcpLine::Progress progress = line::TcpLine::Progress::kPending;
    int steps = 0;
    while (progress == line::TcpLine::Progress::kPending) {
        const auto start = Clock::now();
        progress = transport->ContinueOpen();
        EXPECT_LT(Clock::now() - start, 100ms) << "a step blocked";
        ++steps;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(progress, line::TcpLine::Progress::kFailed);
    // 500 ms in steps of 20 ms make about 25; the low bound leaves room for a slow machine and
    // still shows that the open stayed pending over many calls.
    EXPECT_GT(steps, 5);
    // The failure must not come early either.
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(transport->Failure().text, "timed out connecting");
}

// Bytes the framing drops (here: no Modbus TCP header) are read a piece at a time: a read with
// its deadline now comes back after one, however much more is waiting.
TEST(NetworkRead, BytesTheFramingDropsNeverHoldAReadPastItsDeadline)
{
    std::uint16_t port = 0;
    const int listener = ListenOnLoopback(1, &port);
    std::thread server([listener] {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A megabyte of 07: the protocol field of a Modbus TCP header must be 0, and here it would
        // read 0707, so no header is ever found.
        const std::vector<std::uint8_t> babble(1 << 20, 0x07);
        // Can still be blocked when the client closes. MSG_NOSIGNAL turns that into an error; a
        // SIGPIPE would end the whole test program.
        send(client, babble.data(), babble.size(), MSG_NOSIGNAL);
        // Keeps the connection open meanwhile, so that the read meets unwanted bytes and not a
        // close.
        std::this_thread::sleep_for(2s);
        close(client);
    });
    {
        // Lives in its own block so that it is closed before the join; otherwise a server thread
        // still blocked in send would never finish.
        const auto transport = Opened("mbtcp://127.0.0.1:" + std::to_string(port));
        std::this_thread::sleep_for(300ms); // the megabyte is in
        std::uint8_t buffer[256];
        const line::ReadResult r = transport->Read(buffer, Clock::now());
        EXPECT_EQ(r.status, ReadStatus::kNothing);
        int unread = 0;
        ioctl(static_cast<int>(transport->Handle()), FIONREAD, &unread);
        // FIONREAD tells how much still waits in the socket. A read that went on dropping until
        // nothing was left would leave it near 0.
        EXPECT_GT(unread, 32 * 1024) << "the read took everything there was";
    }
    server.join();
    close(listener);
}

TEST(NetworkOpen, Rfc2217ToARawServerEndsAtTheTimeoutSayingWhatIsMissing)
{
    SimProcess sim = Listening("tcp:127.0.0.1:0");
    const PortAddress raw = ParsePortAddress(sim.Port());
    // Reaches the raw listener under the rfc2217 scheme: the connect succeeds, so the deadline
    // passes in the negotiation that nobody answers.
    const line::OpenError error = FailedOpen("rfc2217://" + JoinHostPort(raw.host, raw.port), 500ms);
    EXPECT_EQ(error.text, "timed out waiting for the server to take COM Port Control (is it a telnet port with RFC 2217?)");
}

class MbtcpTransport : public ::testing::TestWithParam<const char*> {
protected:
    std::string Where() const { return std::string("mbtcp:") + GetParam() + ":0"; }
};

TEST_P(MbtcpTransport, HandsBackRtuFramesFindAt255Included)
{
    SimProcess sim = Listening(Where(), {"--temp-cal", "-0.1"});
    auto transport = Opened(sim.Port());
    // Goes in as an RTU frame with its checksum and must come back as one, although neither
    // travels in that form over Modbus TCP.
    Send(*transport, Hex(kFind));
    EXPECT_EQ(ToHex(ReadFor(*transport, 7)), kFindReply);
    Send(*transport, Hex("01 03 00 64 00 06 ~"));
    // Holds address 1, baud index 3, parity 0 and the temperature calibration of -0.1 as FF FF.
    // The "~" takes the place of the two checksum bytes: 15 bytes written out and 2 more make the
    // 17 read. The expected text goes through Hex and ToHex to have them filled in.
    EXPECT_EQ(ToHex(ReadFor(*transport, 17)), ToHex(Hex("01 03 0C 00 01 00 03 00 00 FF FF 00 00 00 69 ~")));
}

TEST_P(MbtcpTransport, AStaleReplyIsRejectedAndNeverTakenForTheCurrentOne)
{
    SimProcess sim = Listening(Where(), {"--turnaround", "250", "--temperature", "20"});
    auto transport = Opened(sim.Port());
    Send(*transport, Hex(kReadData));
    EXPECT_TRUE(ReadFor(*transport, 9, 50ms).empty());
    // Asked again before the first reply came: the first is stale when it arrives.
    Send(*transport, Hex(kFind));
    // The device's first answer is the reply to the data request. It must be dropped by its
    // transaction id, without ending the read, so that the find's reply comes out first.
    EXPECT_EQ(ToHex(ReadFor(*transport, 7, 2s)), kFindReply);
    // Opened returns the common base, while the count of rejected replies belongs to MbtcpLine.
    auto* mbtcp = dynamic_cast<line::MbtcpLine*>(transport.get());
    ASSERT_NE(mbtcp, nullptr);
    EXPECT_EQ(mbtcp->Rejected(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, MbtcpTransport, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

class Rfc2217Transport : public ::testing::TestWithParam<const char*> {};

TEST_P(Rfc2217Transport, OpensAtTheLineAskedAndFollowsAChangeOfRate)
{
    // The device sits at 19200 with odd parity and checks it, so an answer below proves that the
    // open really set ser2net's line.
    SimProcess sim(std::vector<std::string>{MOVARA_SIM_PATH, "--baud", "19200", "--parity", "O", "--parity-check",
                                            "--temp-cal", "-0.1"});
    Ser2net server(sim.Port(), Ser2net::Rfc2217, GetParam());
    auto transport = Opened(server.Url(), {19200, 8, Parity::Odd, line::StopBits::kOne});
    ASSERT_TRUE(transport->IsOpen());
    EXPECT_TRUE(transport->SetsLine());
    // 0xFF both ways: the find request out, the calibration of -0.1 back.
    Send(*transport, Hex(kFind));
    EXPECT_EQ(ToHex(ReadFor(*transport, 7)), kFindReply);
    Send(*transport, Hex("01 03 00 64 00 06 ~"));
    // Against a device with default settings, the index is 4 for 19200 and the parity 1 for odd.
    EXPECT_EQ(ToHex(ReadFor(*transport, 17)), ToHex(Hex("01 03 0C 00 01 00 04 00 01 FF FF 00 00 00 69 ~")));

    // The device moves to 9600 E... as far as a pty shows it: 9600, not odd.
    Send(*transport, Hex("01 10 00 64 00 05 0A 00 01 00 03 00 02 FF FF 00 00 ~"));
    // Acknowledged at the old rate, so the reply has to be read before the line is changed. The
    // request carried 0A, ten bytes, for its five registers.
    EXPECT_EQ(ToHex(ReadFor(*transport, 8)), ToHex(Hex("01 10 00 64 00 05 ~")));
    auto* rfc2217 = dynamic_cast<line::Rfc2217Line*>(transport.get());
    ASSERT_NE(rfc2217, nullptr);
    std::string why;
    // Changes the line over the connection already open, with no second negotiation by a new open.
    ASSERT_TRUE(rfc2217->ChangeLine({9600, 8, Parity::Even, line::StopBits::kOne}, Clock::now() + 2s, &why))
        << why;
    transport->DiscardInput();
    Send(*transport, Hex(kReadData));
    // 00 EA is 234 tenths: 23.5 less the 0.1 of the calibration, which the write above kept.
    EXPECT_EQ(ToHex(ReadFor(*transport, 9)), ToHex(Hex("01 03 04 00 EA 02 30 ~")));
}

INSTANTIATE_TEST_SUITE_P(Loopback, Rfc2217Transport, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

} // namespace
} // namespace movara::test
