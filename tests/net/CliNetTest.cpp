// movara-cli's live commands over each network transport, as whole processes: against the
// simulator's raw and Modbus TCP listeners, and through ser2net (RFC 2217) and socat (raw) in
// front of its pseudo-terminal.

#include "NetPeers.h"
#include "PortAddress.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movara::test {
namespace {

using namespace std::chrono_literals;

// Runs movara-cli to its end, each argument handed over as it stands. The 30 s limit lies far
// above the --timeout values passed through here (at most 1000 ms), so a command that keeps its
// own limits never meets it. Tests that must signal the command, or act while it runs, start a
// Child instead.
ProcessResult Cli(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{MOVARA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {.timeoutMs = 30000});
}

// Puts the simulator's path ahead of its options, since SimProcess takes a whole argument vector;
// an empty list starts it with its defaults.
std::vector<std::string> SimArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{MOVARA_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A file that cannot be opened gives the same empty string as a file with nothing in it.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where each transport meets the devices the simulator is started with.
class Transport : public ::testing::TestWithParam<const char*> {
protected:
    // The port text for movara-cli, with the servers it needs kept running.
    std::string Start(const std::vector<std::string>& devices)
    {
        // Held as a std::string so that the comparisons below compare text, not pointers.
        const std::string kind = GetParam();
        std::vector<std::string> args = devices;
        if (kind == "tcp" || kind == "mbtcp") {
            // The simulator is the server itself here, at "tcp:[::1]:0" for tcp. Port 0 lets the
            // system pick a free one, so the address to use is known only from Port() once the
            // simulator runs.
            args.insert(args.begin(), {"--listen", kind + ":[::1]:0"});
            sim = std::make_unique<SimProcess>(SimArgv(args));
            return sim->Port();
        }
        // Without --listen the simulator's Port() is its pseudo-terminal, which must exist before
        // a relay can be put in front of it.
        sim = std::make_unique<SimProcess>(SimArgv(args));
        if (kind == "socat") {
            socat = std::make_unique<SocatRelay>(sim->Port());
            return socat->Url();
        }
        // Only "rfc2217" and "ser2net-raw" get this far, so whatever is not the first means raw
        // mode.
        ser2net = std::make_unique<Ser2net>(sim->Port(), kind == "rfc2217" ? Ser2net::Rfc2217 : Ser2net::Raw);
        return ser2net->Url();
    }

    // Declared first and so destroyed last: the relays in front of the pseudo-terminal go before
    // the simulator that owns it. A relay the transport does not use stays null.
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SocatRelay> socat;
    std::unique_ptr<Ser2net> ser2net;
};

TEST_P(Transport, EveryOneShotCommandWorks)
{
    // The device measures 23.5; with the calibration of -0.1 it reports 23.4, which the first read
    // expects.
    const std::string port = Start({"--temp-cal", "-0.1"});
    ProcessResult r = Cli({"read", "--port", port});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "temperature: 23.4\nhumidity: 56.0\n");
    r = Cli({"settings", "--port", port});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("temperature-calibration: -0.1\n"), std::string::npos) << r.out;
    // Address 255 out, FF FF of the calibration back: through Telnet both must be doubled.
    r = Cli({"find", "--port", port});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "address: 1\n");
    r = Cli({"read", "--port", port, "-v"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // rfind from position 0 compares only the start. 00 EA is 234 tenths, so 23.4, and 02 30 is
    // 560, so 56.0; the match stops ahead of the reply's checksum.
    EXPECT_EQ(r.err.rfind("TX: 01 03 00 00 00 02 C4 0B\nRX: 01 03 04 00 EA 02 30 ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nRTT: "), std::string::npos) << r.err;
    // The same simulator serves the whole test, so this replaces the -0.1 it was started with:
    // 23.5 and 1.5 make the 25 looked for below.
    r = Cli({"write", "--port", port, "--temp-cal", "1.5"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"read", "--port", port, "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("25"), std::string::npos) << r.out;
}

TEST_P(Transport, MonitorsThreeDevicesOneSilent)
{
    const std::string port = Start({"--address", "1,2,3", "--silent-address", "2", "--temperature", "20,21,22"});
    // Three addresses over two rounds make 6 requests. Address 2 never answers, which leaves 4
    // replies and 2 timeouts, and the silent device must not cost its neighbours their readings.
    const ProcessResult r = Cli({"monitor", "--port", port, "--address", "1,2,3", "--count", "2", "--interval",
                                 "0.3", "--timeout", "200", "--csv"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int readings = 0, timeouts = 0;
    while (std::getline(lines, line)) {
        // The commas on both sides tie the match to a whole field, so 120.0 would not count as
        // 20.0. Each comparison adds 0 or 1.
        readings += line.find(",20.0,") != std::string::npos || line.find(",22.0,") != std::string::npos;
        timeouts += line.find("timeout") != std::string::npos;
    }
    EXPECT_EQ(readings, 4) << r.out;
    EXPECT_EQ(timeouts, 2) << r.out;
    EXPECT_NE(r.err.find("requests 6, replies 4, timeouts 2"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Network, Transport, ::testing::Values("tcp", "mbtcp", "rfc2217", "ser2net-raw", "socat"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so "ser2net-raw" becomes "ser2netraw".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST(Rfc2217Cli, AScanSweepFindsTheDevicesAtTheirOwnSettings)
{
    // The lists pair up by position: address 1 is at 1200 O, address 2 at 19200 N. No single line
    // setting reaches both, so finding both proves that the sweep really changed the line behind
    // ser2net.
    SimProcess sim(SimArgv({"--address", "1,2", "--baud", "1200,19200", "--parity", "O,N", "--parity-check"}));
    Ser2net server(sim.Port(), Ser2net::Rfc2217);
    const ProcessResult r = Cli({"scan", "--port", server.Url(), "--all", "--address", "1,2", "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\"baud\": 1200, \"parity\": \"O 8 1\", \"address\": 1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"baud\": 19200, \"parity\": \"N 8 1\", \"address\": 2,"), std::string::npos) << r.out;
}

TEST(Rfc2217Cli, WriteVerifyFollowsTheDeviceToItsNewRate)
{
    SimProcess sim(SimArgv({}));
    Ser2net server(sim.Port(), Ser2net::Rfc2217);
    // Index 4 is 19200, while the device starts at 9600. To verify, the command has to move
    // ser2net's line within the same run, as the device no longer hears the old rate.
    ProcessResult r = Cli({"write", "--port", server.Url(), "--baud-index", "4", "--verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"read", "--port", server.Url(), "--baud", "19200"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Without --baud the read asks at 9600, where the device must now be silent. Status 3 is the
    // missing reply; a failed open would give 4.
    r = Cli({"read", "--port", server.Url(), "--timeout", "300"});
    EXPECT_EQ(r.exitStatus, 3) << "still answers at 9600";
}

TEST(VirtualComPort, AScanWarnsThatTheSettingsDoNotReachTheWireAndReportsTheDeviceOnce)
{
    // A virtual COM port made with socat in front of a raw TCP server: the settings the scan
    // makes on the pty go nowhere, so the device answers at every one of them.
    SimProcess sim(SimArgv({"--listen", "tcp:127.0.0.1:0"}));
    // The simulator's port text is taken apart because socat wants a bare host and port after its
    // own "TCP:".
    const PortAddress server = ParsePortAddress(sim.Port());
    TempDir dir("net-vcom");
    const std::string link = dir.Path("vcom");
    Child socat({"socat", "PTY,link=" + link + ",raw,echo=0", "TCP:" + JoinHostPort(server.host, server.port)});
    // socat makes the link only once its pty is open. The wait is at most 500 times 10 ms, so 5 s;
    // if the link never comes, the scan below fails on the missing port.
    for (int i = 0; i < 500 && access(link.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    const ProcessResult r = Cli({"scan", "--port", link, "--all", "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Each device found is one line of output, so a single newline means that the answers at the
    // many settings were merged into one device.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("\"baud\": 9600, \"parity\": \"N 8 1\", \"address\": 1,"), std::string::npos) << r.out;
    // The whole of stderr is compared, so the warning must come once and not again for each
    // further setting that gets an answer.
    EXPECT_EQ(r.err, "movara-cli: warning: the port's settings do not reach the wire (a virtual COM port, some "
                     "adapters): at 19200 N 8 1 a device answered that is set to 9600 N 8 1; each device is "
                     "reported at its own settings\n");
    socat.Stop(SIGTERM);
}

class FixedLine : public ::testing::TestWithParam<const char*> {};

TEST_P(FixedLine, ASweepAndAVerifiedRateChangeAreRefusedBeforeAnythingIsSent)
{
    TempDir dir("net-cli");
    // The simulator's log is the witness on the far side: it shows whether a refused command sent
    // anything.
    const std::string log = dir.Path("sim.log");
    SimProcess sim(SimArgv({"--listen", std::string(GetParam()) + ":127.0.0.1:0", "--log", log}));
    const std::string port = sim.Port();
    ProcessResult r = Cli({"scan", "--port", port});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: " + port + ": the server fixes the line, so a sweep over line settings cannot "
                     "reach the wire; use rfc2217:// to set the line at the far end, or scan addresses at the "
                     "server's settings (--baud RATE --parity P)\n");
    // Names the address, rate, parity and both calibrations, which leaves no setting that would
    // first have to be read from the device. The refusal can therefore come with nothing sent at
    // all.
    r = Cli({"write", "--port", port, "--baud-index", "4", "--parity-index", "0", "--address", "1", "--new-address",
             "1", "--temp-cal", "0", "--hum-cal", "0", "--verify"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: " + port + ": the server fixes the line and will not follow the device to 19200 N; "
                     "nothing written (use rfc2217://, or --force to write anyway)\n");
    // Has to stand ahead of the scan and write below, which do talk to the device and would fill
    // the log.
    EXPECT_EQ(Slurp(log), "") << "something was sent";
    // At the server's own settings a scan asks, and the write without a change goes ahead.
    r = Cli({"scan", "--port", port, "--baud", "9600", "--parity", "N"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Here --verify is accepted because the rate and parity stay as they are, so the reply can be
    // had over the server's fixed line.
    r = Cli({"write", "--port", port, "--temp-cal", "0.5", "--verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Network, FixedLine, ::testing::Values("tcp", "mbtcp"));

// One row of the table below. Status 3 means that the port opened but no valid reply came, 4 that
// the open itself failed; the status also decides how the expected message is put together.
struct HostileCase {
    const char* scheme;
    HostileServer::Behaviour behaviour;
    int exitStatus;
    const char* error; // what stderr ends with, the port named ahead of it for a failed open
};

// Whatever a server sends, and however long it goes on, a command ends within its timeout (and
// the quiet it leaves after one), with what went wrong.
TEST(NetworkFaults, AHostileServerCostsNoMoreThanTheTimeoutAndIsNamed)
{
    // The same flood ends differently by scheme: tcp and mbtcp are open once connected, so it
    // spoils the read, while rfc2217 must first agree on options, so it spoils the open.
    const HostileCase cases[] = {
        {"tcp", HostileServer::Flood, 3, "no valid reply within 1000 ms"},
        {"mbtcp", HostileServer::Flood, 3, "no valid reply within 1000 ms"},
        {"rfc2217", HostileServer::Flood, 4,
         "timed out waiting for the server to take COM Port Control (is it a telnet port with RFC 2217?)"},
        {"rfc2217", HostileServer::NewOptionsForever, 4, "timed out sending to the server"},
        {"tcp", HostileServer::Trickle, 3, "no valid reply within 1000 ms"},
    };
    for (const HostileCase& c : cases) {
        HostileServer server(c.behaviour);
        const std::string port = server.Url(c.scheme);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = Cli({"read", "--port", port, "--timeout", "1000"});
        const auto took = std::chrono::steady_clock::now() - start;
        // For status 4 the expected text becomes "cannot open PORT: " and the error; for status 3
        // it is the error alone, without the port.
        const std::string said = c.exitStatus == 4 ? "cannot open " + port + ": " + c.error : c.error;
        EXPECT_EQ(r.exitStatus, c.exitStatus) << port << " " << c.behaviour << ": " << r.err;
        EXPECT_EQ(r.err, "movara-cli: " + said + "\n") << port << " " << c.behaviour;
        // One second is the command's own timeout; the rest allows for starting the process and
        // for the quiet after a timeout.
        EXPECT_LT(took, 5s) << port << " " << c.behaviour;
    }
}

// Ctrl-C or SIGTERM while the open still waits (a connect, an RFC 2217 server's answer) ends
// the command at once with the stop's status, whatever --timeout allows.
TEST(NetworkFaults, AStopDuringTheOpenEndsItAtOnce)
{
    FullListener unanswered;
    HostileServer mute(HostileServer::Silent);
    // Two ways for an open to hang: the first port never completes the connect, the second
    // connects but never answers the option negotiation.
    const std::string ports[] = {"tcp://127.0.0.1:" + std::to_string(unanswered.Port()), mute.Url("rfc2217")};
    for (const std::string& port : ports) {
        for (const std::string command : {"read", "monitor"}) {
            // The statuses follow the shell's convention of 128 plus the signal's number: 128 + 2
            // for SIGINT, 128 + 15 for SIGTERM.
            for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
                Child cli({MOVARA_CLI_PATH, command, "--port", port, "--timeout", "20000"});
                // Gives the process time to reach the waiting open. The clock starts after this,
                // so only the stop itself is measured.
                std::this_thread::sleep_for(300ms);
                const auto start = std::chrono::steady_clock::now();
                const ProcessResult r = cli.Stop(signal, 10s);
                // Far below the 20 s of --timeout, so a command that merely waited out its open
                // could not pass for one that obeyed the signal.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << port << " " << command;
                EXPECT_EQ(r.exitStatus, status) << port << " " << command << ": " << r.err;
                EXPECT_EQ(r.err, "") << port << " " << command;
            }
        }
    }
}

TEST(NetworkFaults, AServerThatIsNotThereOrANameThatDoesNotResolve)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreeTcpPort("127.0.0.1"));
    ProcessResult r = Cli({"read", "--port", refused});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err, "movara-cli: cannot open " + refused + ": connection refused\n");
    // Unlike tcp below, mbtcp may leave out the port: this gets as far as looking up the name and
    // ends with 4. Only the start of the message is compared, as more may follow it.
    r = Cli({"read", "--port", "mbtcp://no-such-gateway.invalid"});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err.rfind("movara-cli: cannot open mbtcp://no-such-gateway.invalid: name not found", 0), 0u) << r.err;
    // The colons inside the brackets belong to the address, so no port is given. That is an error
    // in the argument, hence status 2, and no open is tried.
    r = Cli({"read", "--port", "tcp://[::1]"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: --port: bad port \"tcp://[::1]\": no port; write tcp://HOST:PORT\n");
}

TEST(NetworkFaults, AServerKilledMidTransactionIsALostPort)
{
    // The device holds its reply back for 3 s, so the kill after 300 ms falls between the request
    // and the reply.
    SimProcess sim(SimArgv({"--listen", "tcp:127.0.0.1:0", "--turnaround", "3000"}));
    Child cli({MOVARA_CLI_PATH, "read", "--port", sim.Port(), "--timeout", "5000"});
    std::this_thread::sleep_for(300ms);
    sim.Process().Signal(SIGKILL);
    const ProcessResult r = cli.Finish(10s);
    EXPECT_EQ(r.exitStatus, 3);
    // A plain timeout ends with status 3 too; only the mention of the server tells the lost
    // connection from it.
    EXPECT_NE(r.err.find("the server"), std::string::npos) << r.err;
}

TEST(NetworkFaults, AServerStoppedLongerThanTheTimeoutCostsOneTimeout)
{
    SimProcess sim(SimArgv({"--listen", "mbtcp:127.0.0.1:0"}));
    // A stopped process still has its listening socket, and the kernel completes connections on
    // it. The open therefore succeeds and only the reply is missing: status 3, not 4.
    sim.Process().Signal(SIGSTOP);
    const ProcessResult r = Cli({"read", "--port", sim.Port(), "--timeout", "300"});
    // Resumed ahead of the checks, since the second read needs the server running again.
    sim.Process().Signal(SIGCONT);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.err, "movara-cli: no valid reply within 300 ms\n");
    const ProcessResult again = Cli({"read", "--port", sim.Port()});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
}

TEST(NetworkFaults, AStaleModbusTcpReplyIsCountedAsRejectedNeverTaken)
{
    // The device needs 500 ms; the first attempt gives up after 200, the line is left quiet as
    // long again, and the resend goes out at 400: the first reply arrives at 500, while the
    // resend is awaited, under the first one's transaction id.
    SimProcess sim(SimArgv({"--listen", "mbtcp:127.0.0.1:0", "--turnaround", "500"}));
    // The resend is awaited from 400 to 600 ms, and its own reply cannot come before 900. Both
    // attempts thus time out, and the one reply that does arrive is the stale one.
    const ProcessResult r = Cli({"monitor", "--port", sim.Port(), "--count", "1", "--timeout", "200", "--retries", "1"});
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_EQ(r.out.find("temperature"), std::string::npos) << "a late reply was taken: " << r.out;
    EXPECT_NE(r.err.find("requests 2, replies 0, timeouts 2, exceptions 0, rejected 1 (bad checksum 0, wrong "
                         "address 0, wrong length 0, stale 1)"),
              std::string::npos)
        << r.err;
}

TEST(NetworkFaults, MonitorRidesThroughAServerRestart)
{
    // Held by pointer so that the server can be ended in the middle of the test.
    auto first = std::make_unique<SimProcess>(SimArgv({"--listen", "tcp:127.0.0.1:0"}));
    const std::string port = first->Port();
    // The digits after the last colon. The second server must take the very same port, because the
    // monitor reconnects to the address it was given.
    const std::string number = port.substr(port.rfind(':') + 1);
    // Fifteen rounds of 0.2 s last about 3 s. The server is away from roughly 0.6 to 0.9 s, which
    // leaves rounds before, during and after the gap.
    Child monitor({MOVARA_CLI_PATH, "monitor", "--port", port, "--interval", "0.2", "--count", "15", "--timeout",
                   "200", "--csv"});
    std::this_thread::sleep_for(600ms);
    first.reset(); // stopped with SIGTERM: the connection closes
    std::this_thread::sleep_for(300ms);
    SimProcess second(SimArgv({"--listen", "tcp:127.0.0.1:" + number}));
    const ProcessResult r = monitor.Finish(20s);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Every round has its row: ok before, disconnected while down, ok again once back.
    std::istringstream lines(r.out);
    std::string line, statuses;
    std::getline(lines, line); // the header
    int rows = 0, missed = 0;
    while (std::getline(lines, line)) {
        ++rows;
        // The status is the last field of a row.
        const std::string status = line.substr(line.rfind(',') + 1);
        missed += status == "disconnected";
        // Adds a status only when it differs from the last word collected, so runs collapse: ok,
        // ok, disconnected, ok gives " ok disconnected ok". How many rounds fall into the gap
        // depends on timing; their order does not.
        if (statuses.empty() || statuses.substr(statuses.rfind(' ') + 1) != status)
            statuses += " " + status;
    }
    EXPECT_EQ(rows, 15) << r.out;
    EXPECT_EQ(statuses, " ok disconnected ok") << r.out;
    EXPECT_NE(r.err.find("movara-cli: lost " + port + ": the server closed the connection; reconnecting\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("movara-cli: " + port + " is back\n"), std::string::npos) << r.err;
    // The summary is held against the rows counted above instead of a fixed number, for the same
    // reason of timing.
    EXPECT_NE(r.err.find(", disconnected " + std::to_string(missed) + "\n"), std::string::npos) << r.err;
}

} // namespace
} // namespace movara::test
