// movara-cli over mbtcp:// against the simulator's Modbus TCP server on loopback, side by side
// with Debian's mbpoll -m tcp and a libmodbus TCP client: one-shot reads as whole processes,
// interleaved, and a polling loop over one connection. Then over rfc2217:// through ser2net to
// the simulator keeping the wire's timing at 9600: the polling loop against the wire limit plus
// the round trip through ser2net, and a full scan against the same scan on the local pty.
// Prints medians and ratios.
//
//   bench_net [--runs N] [--reads N]

#include "LineVocabulary.h"
#include "NetPeers.h"
#include "Process.h"
#include "Telnet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Contender {
    std::string name;
    std::vector<std::string> argv;
    bool (*answered)(const ProcessResult&);
    std::vector<double> ms;
};

bool CliAnswered(const ProcessResult& r) { return r.exitStatus == 0 && r.out == "temperature: 23.5\nhumidity: 56.0\n"; }
bool MbpollAnswered(const ProcessResult& r)
{
    return r.exitStatus == 0 && r.out.find("[0]: \t235") != std::string::npos;
}
bool ModbusAnswered(const ProcessResult& r) { return r.exitStatus == 0 && r.out.rfind("235 560", 0) == 0; }
bool MonitorAnswered(const ProcessResult& r) { return r.exitStatus == 0; }
bool NothingFound(const ProcessResult& r) { return r.exitStatus == 3; }

// The wire at N 8 1, as bench_cli counts it: request and reply in 10-bit characters, 3.5 of
// them before the reply and again before the next request.
double WireLoopMs(int baud)
{
    const int bits = movara::CharacterBits(movara::Parity::None);
    return static_cast<double>(movara::CharactersNs(8 + 9, bits, baud) + 2 * movara::SilenceNs(baud, bits)) / 1e6;
}

// A round trip through ser2net without the wire: a COM Port Control setting and its answer.
double Ser2netRoundTripMs(const movara::test::Ser2net& server, int runs)
{
    movara::test::TcpClient tcp(server.Host(), server.Port());
    movara::TelnetClient telnet(true);
    std::vector<std::uint8_t> data, reply;
    const auto pump = [&](auto done) {
        while (!done()) {
            const auto got = tcp.ReadSome(std::chrono::seconds(2));
            if (got.empty())
                return false;
            reply.clear();
            telnet.Accept(got.data(), got.size(), data, reply);
            if (!reply.empty())
                tcp.Write(reply);
        }
        return true;
    };
    tcp.Write(telnet.Opening());
    if (!pump([&] { return telnet.ComPortAgreed(); }))
        return -1;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        tcp.Write(telnet.SetLine({9600, 8, 'N', 1}));
        if (!pump([&] { return telnet.ServerLine().has_value(); }))
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(ms);
}

// The wall time of one run, in ms; false when it did not answer as it should.
bool Timed(Contender& c)
{
    const auto start = Clock::now();
    const ProcessResult r = RunProcess(c.argv, {.timeoutMs = 60000});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!c.answered(r)) {
        std::fprintf(stderr, "bench_net: %s failed (exit %d): %s%s\n", c.name.c_str(), r.exitStatus, r.out.c_str(),
                     r.err.c_str());
        return false;
    }
    c.ms.push_back(ms);
    return true;
}

// Runs each contender `runs` times, interleaved and in a rotating order.
bool Interleaved(std::vector<Contender>& all, int runs)
{
    for (auto& c : all) // a warm-up each
        if (!Timed(c))
            return false;
    for (auto& c : all)
        c.ms.clear();
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (!Timed(all[(k + static_cast<std::size_t>(i)) % all.size()]))
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 30;
    int reads = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reads") == 0)
            reads = std::atoi(argv[i + 1]);
    }
    SimProcess sim({MOVARA_SIM_PATH, "--listen", "mbtcp:127.0.0.1:0"});
    const std::string port = sim.Port();
    const std::string number = port.substr(port.rfind(':') + 1);

    std::vector<Contender> oneShot{
        {"movara-cli", {MOVARA_CLI_PATH, "read", "--port", port}, CliAnswered, {}},
        {"mbpoll -m tcp", {MBPOLL_PATH, "-m", "tcp", "-p", number, "-a", "1", "-r", "0", "-c", "2", "-0", "-1", "127.0.0.1"},
         MbpollAnswered, {}},
        {"libmodbus client", {MODBUS_CLIENT_PATH, "--tcp", "127.0.0.1", number}, ModbusAnswered, {}},
    };
    if (!Interleaved(oneShot, runs))
        return 1;
    std::printf("One-shot read over Modbus TCP, loopback, unpaced (%d interleaved runs each):\n", runs);
    for (const auto& c : oneShot)
        std::printf("  %-18s median %7.2f ms\n", c.name.c_str(), Median(c.ms));
    const double cli = Median(oneShot[0].ms);
    std::printf("  movara-cli / mbpoll = %.2f (goal < 1), / libmodbus client = %.2f\n", cli / Median(oneShot[1].ms),
                cli / Median(oneShot[2].ms));

    const std::string count = std::to_string(reads);
    std::vector<Contender> loop{
        {"movara-cli monitor", {MOVARA_CLI_PATH, "monitor", "--port", port, "--interval", "0", "--count", count},
         MonitorAnswered, {}},
        {"libmodbus client", {MODBUS_CLIENT_PATH, "--tcp", "127.0.0.1", number, count}, ModbusAnswered, {}},
    };
    if (!Interleaved(loop, std::max(3, runs / 10)))
        return 1;
    std::printf("Polling loop over one connection, %d reads a run:\n", reads);
    for (const auto& c : loop)
        std::printf("  %-18s %7.3f ms a reading\n", c.name.c_str(), Median(c.ms) / reads);
    std::printf("  movara-cli monitor / libmodbus client = %.2f (goal <= 1.5)\n", Median(loop[0].ms) / Median(loop[1].ms));

    // RFC 2217 through ser2net to a device keeping the wire's timing at 9600.
    {
        SimProcess paced({MOVARA_SIM_PATH, "--pace"});
        movara::test::Ser2net server(paced.Port(), movara::test::Ser2net::Rfc2217);
        const double roundTrip = Ser2netRoundTripMs(server, 20);
        if (roundTrip < 0) {
            std::fprintf(stderr, "bench_net: ser2net gave no answer to the line settings\n");
            return 1;
        }
        const int loopReads = 100;
        std::vector<Contender> monitor{{"movara-cli monitor",
                                        {MOVARA_CLI_PATH, "monitor", "--port", server.Url(), "--interval", "0",
                                         "--count", std::to_string(loopReads)},
                                        MonitorAnswered,
                                        {}}};
        if (!Interleaved(monitor, 3))
            return 1;
        const double perReading = Median(monitor[0].ms) / loopReads;
        const double limit = WireLoopMs(9600) + roundTrip;
        std::printf("Over rfc2217:// through ser2net to movara-sim --pace at 9600 (round trip %.3f ms):\n", roundTrip);
        std::printf("  monitor loop %.2f ms a reading = %.3f x (wire %.2f ms + round trip) (goal <= 1.1)\n", perReading,
                    perReading / limit, WireLoopMs(9600));
    }
    {
        // A full sweep of the 15 settings, nobody answering: over ser2net, and on the pty itself.
        SimProcess silent({MOVARA_SIM_PATH, "--pace", "--silent"});
        movara::test::Ser2net server(silent.Port(), movara::test::Ser2net::Rfc2217);
        const double roundTrip = Ser2netRoundTripMs(server, 20);
        std::vector<Contender> scans{
            {"scan over rfc2217", {MOVARA_CLI_PATH, "scan", "--port", server.Url()}, NothingFound, {}},
            {"scan on the pty", {MOVARA_CLI_PATH, "scan", "--port", silent.Port()}, NothingFound, {}},
        };
        if (!Interleaved(scans, 3))
            return 1;
        const double local = Median(scans[1].ms);
        std::printf("  full 15-setting scan %.0f ms over rfc2217, %.0f ms on the pty: %.3f x (pty + 15 round trips) "
                    "(goal <= 1.2)\n",
                    Median(scans[0].ms), local, Median(scans[0].ms) / (local + 15 * roundTrip));
    }
    return 0;
}
