// movara-cli's live commands over each network transport, as whole processes: against the
// simulator's raw and Modbus TCP listeners, and through ser2net (RFC 2217) and socat (raw) in
// front of its pseudo-terminal.

#include "NetPeers.h"
#include "PortAddress.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace movara::test {
namespace {

using namespace std::chrono_literals;

ProcessResult Cli(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{MOVARA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {.timeoutMs = 30000});
}

std::vector<std::string> SimArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{MOVARA_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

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
        const std::string kind = GetParam();
        std::vector<std::string> args = devices;
        if (kind == "tcp" || kind == "mbtcp") {
            args.insert(args.begin(), {"--listen", kind + ":[::1]:0"});
            sim = std::make_unique<SimProcess>(SimArgv(args));
            return sim->Port();
        }
        sim = std::make_unique<SimProcess>(SimArgv(args));
        if (kind == "socat") {
            socat = std::make_unique<SocatRelay>(sim->Port());
            return socat->Url();
        }
        ser2net = std::make_unique<Ser2net>(sim->Port(), kind == "rfc2217" ? Ser2net::Rfc2217 : Ser2net::Raw);
        return ser2net->Url();
    }

    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SocatRelay> socat;
    std::unique_ptr<Ser2net> ser2net;
};

TEST_P(Transport, EveryOneShotCommandWorks)
{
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
    r = Cli({"write", "--port", port, "--temp-cal", "1.5"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"read", "--port", port, "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("25"), std::string::npos) << r.out;
}

TEST_P(Transport, MonitorsThreeDevicesOneSilent)
{
    const std::string port = Start({"--address", "1,2,3", "--silent-address", "2", "--temperature", "20,21,22"});
    const ProcessResult r = Cli({"monitor", "--port", port, "--address", "1,2,3", "--count", "2", "--interval",
                                 "0.3", "--timeout", "200", "--csv"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int readings = 0, timeouts = 0;
    while (std::getline(lines, line)) {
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
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST(Rfc2217Cli, AScanSweepFindsTheDevicesAtTheirOwnSettings)
{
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
    ProcessResult r = Cli({"write", "--port", server.Url(), "--baud-index", "4", "--verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"read", "--port", server.Url(), "--baud", "19200"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"read", "--port", server.Url(), "--timeout", "300"});
    EXPECT_EQ(r.exitStatus, 3) << "still answers at 9600";
}

class FixedLine : public ::testing::TestWithParam<const char*> {};

TEST_P(FixedLine, ASweepAndAVerifiedRateChangeAreRefusedBeforeAnythingIsSent)
{
    TempDir dir("net-cli");
    const std::string log = dir.Path("sim.log");
    SimProcess sim(SimArgv({"--listen", std::string(GetParam()) + ":127.0.0.1:0", "--log", log}));
    const std::string port = sim.Port();
    ProcessResult r = Cli({"scan", "--port", port});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: " + port + ": the server fixes the line, so a sweep over line settings cannot "
                     "reach the wire; use rfc2217:// to set the line at the far end, or scan addresses at the "
                     "server's settings (--baud RATE --parity P)\n");
    r = Cli({"write", "--port", port, "--baud-index", "4", "--parity-index", "0", "--address", "1", "--new-address",
             "1", "--temp-cal", "0", "--hum-cal", "0", "--verify"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: " + port + ": the server fixes the line and will not follow the device to 19200 N; "
                     "nothing written (use rfc2217://, or --force to write anyway)\n");
    EXPECT_EQ(Slurp(log), "") << "something was sent";
    // At the server's own settings a scan asks, and the write without a change goes ahead.
    r = Cli({"scan", "--port", port, "--baud", "9600", "--parity", "N"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"write", "--port", port, "--temp-cal", "0.5", "--verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Network, FixedLine, ::testing::Values("tcp", "mbtcp"));

TEST(NetworkFaults, AServerThatIsNotThereOrANameThatDoesNotResolve)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreeTcpPort("127.0.0.1"));
    ProcessResult r = Cli({"read", "--port", refused});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err, "movara-cli: cannot open " + refused + ": connection refused\n");
    r = Cli({"read", "--port", "mbtcp://no-such-gateway.invalid"});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err.rfind("movara-cli: cannot open mbtcp://no-such-gateway.invalid: name not found", 0), 0u) << r.err;
    r = Cli({"read", "--port", "tcp://[::1]"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-cli: --port: bad port \"tcp://[::1]\": no port; write tcp://HOST:PORT\n");
}

TEST(NetworkFaults, AServerKilledMidTransactionIsALostPort)
{
    SimProcess sim(SimArgv({"--listen", "tcp:127.0.0.1:0", "--turnaround", "3000"}));
    Child cli({MOVARA_CLI_PATH, "read", "--port", sim.Port(), "--timeout", "5000"});
    std::this_thread::sleep_for(300ms);
    sim.Process().Signal(SIGKILL);
    const ProcessResult r = cli.Finish(10s);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_NE(r.err.find("the server"), std::string::npos) << r.err;
}

TEST(NetworkFaults, AServerStoppedLongerThanTheTimeoutCostsOneTimeout)
{
    SimProcess sim(SimArgv({"--listen", "mbtcp:127.0.0.1:0"}));
    sim.Process().Signal(SIGSTOP);
    const ProcessResult r = Cli({"read", "--port", sim.Port(), "--timeout", "300"});
    sim.Process().Signal(SIGCONT);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.err, "movara-cli: no valid reply within 300 ms\n");
    const ProcessResult again = Cli({"read", "--port", sim.Port()});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
}

} // namespace
} // namespace movara::test
