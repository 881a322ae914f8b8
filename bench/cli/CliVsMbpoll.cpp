// One read of the data as a whole process: movara-cli read against Debian's mbpoll reading the
// same two registers from the same movara-sim. Runs alternate (the order swapped every round)
// so drift on the machine hits both alike; prints the medians and their ratio.
//
//   bench_cli [--runs N]      (default 40)

#include "ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using movara::cli::test::ProcessResult;
using movara::cli::test::RunProcess;
using movara::cli::test::SimProcess;
using Clock = std::chrono::steady_clock;

// One command under test. RunOnce starts argv as a new process each time, answered decides whether
// that run counts as a read, and ms holds only the timings that were kept.
struct Contender {
    const char* name;
    std::vector<std::string> argv;
    bool (*answered)(const ProcessResult&);
    std::vector<double> ms;
};

// The whole output has to match, so one extra line or another number format ends the benchmark.
bool CliAnswered(const ProcessResult& r)
{
    return r.exitStatus == 0 && r.out == "temperature: 23.5\nhumidity: 56.0\n";
}

// 235 and 560 are the raw register values that movara-cli prints as 23.5 and 56.0; a search is
// enough because other text may surround them.
bool MbpollAnswered(const ProcessResult& r)
{
    return r.exitStatus == 0 && r.out.find("[0]: \t235") != std::string::npos
           && r.out.find("[1]: \t560") != std::string::npos;
}

// Takes a copy, so sorting leaves the caller's run order alone. v must not be empty; {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool RunOnce(Contender& c, bool keep)
{
    const auto start = Clock::now();
    const ProcessResult r = RunProcess(c.argv);
    // The clock stops before the output is checked, so checking costs neither contender time.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!c.answered(r)) {
        std::fprintf(stderr, "%s did not read the data (exit %d):\n%s%s", c.name, r.exitStatus, r.out.c_str(),
                     r.err.c_str());
        return false;
    }
    if (keep)
        c.ms.push_back(ms);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 40;
    // Options are read in pairs, so a trailing --runs without a value leaves 40. Text that is no
    // number becomes 0 and is raised to 1, which keeps Median's input non-empty.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    SimProcess sim({MOVARA_SIM_PATH});
    Contender cli{"movara-cli", {MOVARA_CLI_PATH, "read", "--port", sim.Port()}, CliAnswered, {}};
    Contender mbpoll{"mbpoll",
                     {MBPOLL_PATH, "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-r", "0", "-c", "2",
                      "-t", "4", "-1", "-o", "1", sim.Port()},
                     MbpollAnswered,
                     {}};

    // Warm the page cache and the simulator before measuring.
    for (int i = 0; i < 3; ++i) {
        if (!RunOnce(cli, false) || !RunOnce(mbpoll, false))
            return 1;
    }
    for (int i = 0; i < runs; ++i) {
        // References, so the timings land in cli and mbpoll themselves whichever goes first.
        Contender& first = i % 2 == 0 ? cli : mbpoll;
        Contender& second = i % 2 == 0 ? mbpoll : cli;
        if (!RunOnce(first, true) || !RunOnce(second, true))
            return 1;
    }

    const double cliMedian = Median(cli.ms);
    const double mbpollMedian = Median(mbpoll.ms);
    for (const Contender* c : {&cli, &mbpoll}) {
        std::printf("%-10s median %7.2f ms   min %7.2f ms   max %7.2f ms   (%zu runs)\n", c->name, Median(c->ms),
                    *std::min_element(c->ms.begin(), c->ms.end()), *std::max_element(c->ms.begin(), c->ms.end()),
                    c->ms.size());
    }
    const double ratio = cliMedian / mbpollMedian;
    // A missed goal still exits with 0; only a failed read gives 1. The verdict uses the unrounded
    // ratio, so 1.004 prints as 1.00 but counts as missed.
    std::printf("ratio movara-cli / mbpoll = %.2f (goal: at most 1.00, %s)\n", ratio, ratio <= 1.0 ? "met" : "missed");
    return 0;
}
