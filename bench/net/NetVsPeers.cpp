// movara-cli over mbtcp:// against the simulator's Modbus TCP server on loopback, side by side
// with Debian's mbpoll -m tcp and a libmodbus TCP client: one-shot reads as whole processes,
// interleaved, and a polling loop over one connection. Prints medians and ratios.
//
//   bench_net [--runs N] [--reads N]

#include "Process.h"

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

// Sorts its own copy, so the caller's samples keep their order. An even count averages the middle
// two, {1, 2, 4, 9} giving 3, and an empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One program to compare: how to start it, how to tell a proper answer, and the times of its runs.
// The check keeps a run that failed quickly from counting as a fast one.
struct Contender {
    std::string name;
    std::vector<std::string> argv;
    bool (*answered)(const ProcessResult&);
    std::vector<double> ms;
};

// The whole output has to match. 23.5 and 56.0 are the same readings the two peers print as 235
// and 560, in tenths.
bool CliAnswered(const ProcessResult& r) { return r.exitStatus == 0 && r.out == "temperature: 23.5\nhumidity: 56.0\n"; }
bool MbpollAnswered(const ProcessResult& r)
{
    // The output is searched for the first register only, since mbpoll prints other text around
    // the values.
    return r.exitStatus == 0 && r.out.find("[0]: \t235") != std::string::npos;
}
// Matches the start of the output, so the line end does no harm. The client prints only its last
// values, so the same check serves one read or many.
bool ModbusAnswered(const ProcessResult& r) { return r.exitStatus == 0 && r.out.rfind("235 560", 0) == 0; }
bool MonitorAnswered(const ProcessResult& r) { return r.exitStatus == 0; }

// The wall time of one run, in ms; false when it did not answer as it should.
bool Timed(Contender& c)
{
    // The clock covers starting the process, the read and the exit; checking the answer falls
    // outside it.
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
    // The warm-up also shows that each contender works before any measuring starts. Its times are
    // dropped just below.
    for (auto& c : all) // a warm-up each
        if (!Timed(c))
            return false;
    for (auto& c : all)
        c.ms.clear();
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            // Round i starts at contender i modulo the count: with three, the order is 0 1 2, then
            // 1 2 0, then 2 0 1. A slow drift of the machine is thus spread over them all.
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
    // Options are read in pairs of name and value. An unknown pair is passed over, and so is a
    // last name without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reads") == 0)
            reads = std::atoi(argv[i + 1]);
    }
    SimProcess sim({MOVARA_SIM_PATH, "--listen", "mbtcp:127.0.0.1:0"});
    const std::string port = sim.Port();
    // movara-cli takes the port text whole, the peers only the number after the last colon: text
    // ending in ":5020" leaves "5020".
    const std::string number = port.substr(port.rfind(':') + 1);

    // The order matters: the ratios below take movara-cli at index 0, mbpoll at 1 and the
    // libmodbus client at 2.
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
    // Each run here makes many reads, so a tenth of the runs is enough, but at least 3: 30 gives
    // 3, 100 gives 10.
    if (!Interleaved(loop, std::max(3, runs / 10)))
        return 1;
    std::printf("Polling loop over one connection, %d reads a run:\n", reads);
    // The process's start and exit are shared out over the reads: a run of 100 ms with 500 reads
    // counts as 0.2 ms a reading.
    for (const auto& c : loop)
        std::printf("  %-18s %7.3f ms a reading\n", c.name.c_str(), Median(c.ms) / reads);
    std::printf("  movara-cli monitor / libmodbus client = %.2f (goal <= 1.5)\n", Median(loop[0].ms) / Median(loop[1].ms));
    return 0;
}
