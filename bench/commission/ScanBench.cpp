// movara-cli scan as a whole process against movara-sim --pace:
//   - a sweep of all 15 line settings that finds nothing, against the sum of the attempts' waits
//     (request and reply on the wire plus the turnaround allowance);
//   - the time to find a device at 1200 baud, even parity, and at 1200 odd (the last setting);
//   - a scan of 247 dead addresses at 9600, per address, against one attempt's wait;
//   - beside it, mbpoll probing dead addresses at its fixed time-out, per address.
//
//   bench_scan [--runs N]      (default 3; the address scan runs once)

#include "Process.h"
#include "Commissioning.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using Clock = std::chrono::steady_clock;
namespace cli = movara::cli;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Wall time of one run in ms; -1 when the result is not the expected one.
double Timed(const std::vector<std::string>& argv, int exitStatus, const std::string& outContains)
{
    const auto start = Clock::now();
    const ProcessResult r = RunProcess(argv, {600000});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.exitStatus != exitStatus || r.out.find(outContains) == std::string::npos) {
        std::fprintf(stderr, "unexpected result of %s (exit %d):\n%s%s", argv[1].c_str(), r.exitStatus, r.out.c_str(),
                     r.err.c_str());
        return -1;
    }
    return ms;
}

std::vector<std::string> Sim(std::vector<std::string> args)
{
    args.insert(args.begin(), MOVARA_SIM_PATH);
    return args;
}

std::vector<std::string> Scan(const std::string& port, std::vector<std::string> args)
{
    args.insert(args.begin(), {MOVARA_CLI_PATH, "scan", "--port", port});
    return args;
}

bool failed = false;

void Report(const char* what, double ms, double budgetMs, double goalRatio)
{
    if (ms < 0) {
        failed = true;
        return;
    }
    const double ratio = ms / budgetMs;
    std::printf("%-44s %9.1f ms  wire+allowance %9.1f ms  ratio %.3f  (goal <= %.2f) %s\n", what, ms, budgetMs,
                ratio, goalRatio, ratio <= goalRatio ? "met" : "MISSED");
}

void ReportAbsolute(const char* what, double ms, double goalMs)
{
    if (ms < 0) {
        failed = true;
        return;
    }
    std::printf("%-44s %9.1f ms  (goal < %.0f ms) %s\n", what, ms, goalMs, ms < goalMs ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const int turnaround = 100;

    // All 15 settings, nobody there.
    double sweepBudget = 0;
    for (const cli::LineSetting& s : cli::SweepOrder(cli::ParseBaudList("all"), cli::ParseParityList("all")))
        sweepBudget += cli::AttemptWaitMs(movara::BaudRateOf(s.baudIndex), cli::kRequestBytes, cli::kFindReplyBytes, turnaround);
    {
        SimProcess sim(Sim({"--silent", "--pace"}));
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i)
            ms.push_back(Timed(Scan(sim.Port(), {}), 3, ""));
        Report("sweep of 15 settings, nothing found", *std::min_element(ms.begin(), ms.end()) < 0 ? -1 : Median(ms),
               sweepBudget, 1.1);
    }

    // A device at 1200 E. A pseudo-terminal cannot tell even from none, so it answers at 1200 N
    // (the 5th setting tried); at 1200 O, the last of the 15, it is the worst case.
    for (const char* parity : {"E", "O"}) {
        SimProcess sim(Sim({"--baud", "1200", "--parity", parity, "--parity-check", "--pace", "--turnaround", "20"}));
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i)
            ms.push_back(Timed(Scan(sim.Port(), {}), 0, "baud: 1200\n"));
        const std::string what = std::string("device at 1200 ") + parity + " found";
        ReportAbsolute(what.c_str(), *std::min_element(ms.begin(), ms.end()) < 0 ? -1 : Median(ms), 3000);
    }

    // 247 addresses at 9600 N, none of them there.
    const double perAddressBudget =
        cli::AttemptWaitMs(9600, cli::kRequestBytes, cli::kSettingsReplyBytes, turnaround);
    {
        SimProcess sim(Sim({"--silent", "--pace"}));
        const double ms = Timed(Scan(sim.Port(), {"--address", "1-247", "--baud", "9600", "--parity", "N"}), 3, "");
        Report("247-address scan at 9600, per dead address", ms < 0 ? -1 : ms / 247, perAddressBudget, 1.1);
    }

    // The generic way: a Modbus master asking each address with its fixed time-out.
    {
        SimProcess sim(Sim({"--silent", "--pace"}));
        std::vector<double> ms;
        for (int address = 1; address <= 3; ++address) {
            ms.push_back(Timed({MBPOLL_PATH, "-m", "rtu", "-b", "9600", "-P", "none", "-a", std::to_string(address),
                                "-0", "-r", "100", "-c", "6", "-t", "4", "-1", "-o", "1", sim.Port()},
                               1, ""));
        }
        const double median = *std::min_element(ms.begin(), ms.end()) < 0 ? -1 : Median(ms);
        if (median < 0) {
            failed = true;
        } else {
            std::printf("%-44s %9.1f ms  (%.1f min for 247 addresses)\n", "mbpoll -o 1, per dead address", median,
                        median * 247 / 60000);
        }
    }
    return failed ? 1 : 0;
}
