// movara-cli against three independent Modbus RTU masters, Debian's mbpoll, a libmodbus client
// and a plain termios C program, on the same movara-sim:
//   - one read of the data as a whole process, on the simulator as fast as a pseudo-terminal
//     goes, and with --pace (the wire's timing) at 9600 and 19200 baud;
//   - a polling loop on the paced simulator (movara-cli monitor --interval 0, the libmodbus
//     client reading back to back), its period taken from the simulator's log.
// Each is given as a ratio to the physical limit of the line: request + 3.5 characters +
// reply (10-bit characters at 8N1), one read; plus another 3.5 characters between two reads.
// Runs alternate, the order turning every round, so drift on the machine hits all alike.
// Then the start-up (--version against an empty C program, and what linking libmosquitto would
// add) and the peak RSS of a one-shot read.
// With --before, an earlier movara-cli runs beside this one in every measurement.
//
//   bench_cli [--runs N] [--before PATH]      (default 30 runs)

#include "LineVocabulary.h"
#include "Process.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using Clock = std::chrono::steady_clock;

constexpr int kRequestBytes = 8;
constexpr int kReplyBytes = 9;

// The wire at N 8 1: 10-bit characters, and 3.5 of them between frames.
double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
double GapMs(int baud) { return Ms(movara::SilenceNs(baud, movara::CharacterBits(movara::Parity::None))); }
double OneReadLimitMs(int baud)
{
    const int bits = movara::CharacterBits(movara::Parity::None);
    return Ms(movara::CharactersNs(kRequestBytes + kReplyBytes, bits, baud)) + GapMs(baud);
}
double LoopLimitMs(int baud) { return OneReadLimitMs(baud) + GapMs(baud); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    return r.exitStatus == 0 && r.out.find("[0]: \t235") != std::string::npos
           && r.out.find("[1]: \t560") != std::string::npos;
}
bool ModbusAnswered(const ProcessResult& r) { return r.exitStatus == 0 && r.out == "235 560\n"; }

// The earlier movara-cli given with --before, if any.
std::string before;

bool RunOnce(Contender& c, bool keep)
{
    const auto start = Clock::now();
    const ProcessResult r = RunProcess(c.argv);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!c.answered(r)) {
        std::fprintf(stderr, "%s did not read the data (exit %d):\n%s%s", c.name.c_str(), r.exitStatus,
                     r.out.c_str(), r.err.c_str());
        return false;
    }
    if (keep)
        c.ms.push_back(ms);
    return true;
}

std::vector<Contender> OneShotContenders(const std::string& port, int baud)
{
    const std::string rate = std::to_string(baud);
    return {
        {"movara-cli read", {MOVARA_CLI_PATH, "read", "--port", port, "--baud", rate}, CliAnswered, {}},
        {"mbpoll", {MBPOLL_PATH, "-m", "rtu", "-b", rate, "-P", "none", "-a", "1", "-0", "-r", "0", "-c", "2", "-t", "4",
                    "-1", "-o", "1", port}, MbpollAnswered, {}},
        {"libmodbus client", {MODBUS_CLIENT_PATH, port, rate, "1"}, ModbusAnswered, {}},
        {"plain termios C", {TERMIOS_READ_PATH, port, rate}, ModbusAnswered, {}},
    };
}

// Whole-process reads; returns false when a contender failed to read.
bool OneShot(const char* title, const std::vector<std::string>& simArgs, int baud, int runs, double limitMs)
{
    SimProcess sim(simArgs);
    std::vector<Contender> all = OneShotContenders(sim.Port(), baud);
    if (!before.empty())
        all.push_back({"movara-cli before", {before, "read", "--port", sim.Port(), "--baud", std::to_string(baud)},
                       CliAnswered, {}});
    for (int i = 0; i < 3; ++i) {
        for (Contender& c : all) {
            if (!RunOnce(c, false))
                return false;
        }
    }
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (!RunOnce(all[(k + static_cast<std::size_t>(i)) % all.size()], true))
                return false;
        }
    }
    std::printf("\n%s\n", title);
    for (const Contender& c : all) {
        std::printf("  %-18s median %7.2f ms  min %7.2f  max %7.2f", c.name.c_str(), Median(c.ms),
                    *std::min_element(c.ms.begin(), c.ms.end()), *std::max_element(c.ms.begin(), c.ms.end()));
        if (limitMs > 0)
            std::printf("  = %.2f x the limit (%.2f ms)", Median(c.ms) / limitMs, limitMs);
        std::printf("\n");
    }
    const double cli = Median(all[0].ms);
    std::printf("  movara-cli / mbpoll = %.2f, / libmodbus client = %.2f, / plain termios C = %.2f", cli / Median(all[1].ms),
                cli / Median(all[2].ms), cli / Median(all[3].ms));
    if (!before.empty())
        std::printf(", / before = %.2f", cli / Median(all[4].ms));
    std::printf("\n");
    return true;
}

struct Spawned {
    double ms = 0;
    long maxRssKiB = 0;
    int exitStatus = -1;
};

// One run with the output dropped, timed from fork to reaping, with the child's peak RSS.
Spawned Spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Spawned s;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    s.maxRssKiB = usage.ru_maxrss;
    s.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

// Start-up: movara-cli --version against an empty C program, interleaved.
bool StartUp(int runs)
{
    struct Row {
        std::string name;
        std::vector<std::string> argv;
        std::vector<double> ms;
    };
    std::vector<Row> rows{{"empty C program", {EMPTY_PROGRAM_PATH}, {}},
                          {"movara-cli --version", {MOVARA_CLI_PATH, "--version"}, {}},
                          {"empty + libmosquitto", {EMPTY_WITH_MOSQUITTO_PATH}, {}}};
    if (!before.empty())
        rows.push_back({"before --version", {before, "--version"}, {}});
    for (int i = 0; i < runs * 10 + 20; ++i) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            Row& row = rows[(k + static_cast<std::size_t>(i)) % rows.size()];
            const Spawned s = Spawn(row.argv);
            if (s.exitStatus != 0) {
                std::fprintf(stderr, "%s failed\n", row.name.c_str());
                return false;
            }
            if (i >= 20)
                row.ms.push_back(s.ms);
        }
    }
    std::printf("\nStart-up, fork to exit (goal: movara-cli --version at most 1.5 x an empty C program)\n");
    for (const Row& row : rows)
        std::printf("  %-22s median %6.3f ms = %.2f x the empty program\n", row.name.c_str(), Median(row.ms),
                    Median(row.ms) / Median(rows[0].ms));
    // Linked rather than loaded on demand, libmosquitto (with libssl and libcrypto) would cost
    // every command this much; it is linked only if that stays under 0.3 ms.
    std::printf("  linking libmosquitto would add %.3f ms to every start\n", Median(rows[2].ms) - Median(rows[0].ms));
    return true;
}

// Peak RSS of a one-shot read on the unpaced simulator.
bool PeakRss()
{
    SimProcess sim({MOVARA_SIM_PATH});
    std::vector<std::pair<std::string, std::vector<std::string>>> rows{
        {"movara-cli read", {MOVARA_CLI_PATH, "read", "--port", sim.Port()}},
        {"libmodbus client", {MODBUS_CLIENT_PATH, sim.Port(), "9600", "1"}},
        {"plain termios C", {TERMIOS_READ_PATH, sim.Port(), "9600"}},
    };
    if (!before.empty())
        rows.push_back({"before read", {before, "read", "--port", sim.Port()}});
    std::printf("\nPeak RSS of one read (goal: movara-cli at most 3 MiB)\n");
    for (const auto& [name, argv] : rows) {
        long peak = 0;
        for (int i = 0; i < 5; ++i) {
            const Spawned s = Spawn(argv);
            if (s.exitStatus != 0) {
                std::fprintf(stderr, "%s failed\n", name.c_str());
                return false;
            }
            peak = std::max(peak, s.maxRssKiB);
        }
        std::printf("  %-18s %6.2f MiB\n", name.c_str(), static_cast<double>(peak) / 1024);
    }
    return true;
}

struct LoopResult {
    double periodMs = 0;
    double minSilenceMs = 0; // from a reply's last byte to the next request's first
    std::size_t requests = 0;
};

// A polling loop on a paced simulator; the period from its log.
bool Loop(const std::string& name, int baud, int reads, LoopResult& result, bool cli)
{
    const movara::test::TempDir dir("bench-cli");
    const std::string log = dir.Path("sim.log");
    const std::string rate = std::to_string(baud);
    {
        SimProcess sim({MOVARA_SIM_PATH, "--pace", "--baud", rate, "--log", log});
        const std::vector<std::string> argv =
            cli ? std::vector<std::string>{MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--baud", rate,
                                           "--interval", "0", "--count", std::to_string(reads), "--csv"}
                : std::vector<std::string>{MODBUS_CLIENT_PATH, sim.Port(), rate, std::to_string(reads)};
        const ProcessResult r = RunProcess(argv);
        if (r.exitStatus != 0) {
            std::fprintf(stderr, "%s loop failed (exit %d): %s\n", name.c_str(), r.exitStatus, r.err.c_str());
            return false;
        }
    }
    std::vector<double> rxFirst;
    std::vector<double> silences;
    double lastTx = -1;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double first = 0, last = 0;
        std::string kind;
        fields >> first >> last >> kind;
        if (kind == "RX:") {
            rxFirst.push_back(first);
            if (lastTx >= 0)
                silences.push_back(first - lastTx);
        } else if (kind == "TX:") {
            lastTx = last;
        }
    }
    if (rxFirst.size() < 2)
        return false;
    result.requests = rxFirst.size();
    result.periodMs = (rxFirst.back() - rxFirst.front()) / static_cast<double>(rxFirst.size() - 1);
    result.minSilenceMs = silences.empty() ? 0 : *std::min_element(silences.begin(), silences.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--before")
            before = argv[i + 1];
    }
    if (!StartUp(runs) || !PeakRss())
        return 1;
    if (!OneShot("One read, whole process, simulator unpaced at 9600 (goal: movara-cli at most 1.15 x libmodbus)",
                 {MOVARA_SIM_PATH}, 9600, runs, 0))
        return 1;
    for (const int baud : {9600, 19200}) {
        const std::string title = "One read, whole process, movara-sim --pace at " + std::to_string(baud)
                                  + " (goal: movara-cli within " + (baud == 9600 ? "1.08" : "1.12")
                                  + " x the limit, faster than mbpoll)";
        if (!OneShot(title.c_str(), {MOVARA_SIM_PATH, "--pace", "--baud", std::to_string(baud)}, baud, runs,
                     OneReadLimitMs(baud)))
            return 1;
    }
    for (const int baud : {9600, 19200}) {
        std::printf("\nPolling loop, movara-sim --pace at %d (goal: movara-cli within 1.05 x the limit, never under)\n",
                    baud);
        const double limit = LoopLimitMs(baud);
        const double silence = Ms(movara::SilenceNs(baud));
        for (const bool cli : {true, false}) {
            const std::string name = cli ? "movara-cli monitor" : "libmodbus client";
            LoopResult r;
            if (!Loop(name, baud, 200, r, cli))
                return 1;
            std::printf("  %-18s period %6.2f ms = %.3f x the limit (%.2f ms); shortest silence before a request "
                        "%.2f ms (3.5 characters of 11 bits: %.2f ms)%s\n",
                        name.c_str(), r.periodMs, r.periodMs / limit, limit, r.minSilenceMs, silence,
                        r.minSilenceMs + 0.005 < silence ? "  SILENCE NOT KEPT" : "");
        }
    }
    return 0;
}
