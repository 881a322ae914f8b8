// The gateway under load, on movara-sim unpaced and a real mosquitto on loopback:
//   1. CPU per reading (user + system, from wait4) of monitor alone, with --mqtt, with
//      --metrics, and with both, side by side, the order turning every round;
//   2. one gateway polling 50 simulated devices back to back for a while with --mqtt and
//      --metrics, /metrics scraped every second: its RSS sampled every second (flat?), every
//      scrape answered, and the end's counts (nothing dropped, nothing timed out).
//
//   bench_gateway_load [--readings N] [--rounds R] [--seconds S]   (defaults 2000, 3, 180)

#include "HttpClient.h"
#include "MqttHarness.h"
#include "Process.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using movara::mqtttest::Broker;
using movara::test::SimProcess;
using movara::test::TempDir;
using Clock = std::chrono::steady_clock;

// Starts a program by its path and returns at once; the caller has to wait for the pid. Only a
// failed fork throws: a program that cannot be executed shows up later as exit status 127.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& errPath)
{
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay alive until the exec. execv wants
    // non-const pointers and a null at the end.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        // The error file is emptied at each start, so after a run it holds that run's messages
        // only. Standard output goes to /dev/null and stays out of the printed tables.
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and does not flush the
        // output buffers copied from the parent, which would print their contents twice.
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // An even count takes the upper of the two middle values: of four samples, the third. An empty
    // list gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU milliseconds a reading, one run of `readings` readings.
double CpuPerReading(const std::vector<std::string>& argv, int readings, const std::string& errPath)
{
    const pid_t pid = Spawn(argv, errPath);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child as it reaps it, so the simulator's and the broker's
    // CPU time stay out of the figure. The child's own messages go into the exception.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("monitor failed: " + Slurp(errPath));
    // Whole seconds and microseconds are both brought to milliseconds: 1 s and 250000 us make 1250
    // ms, which over 2000 readings is 0.625 ms a reading.
    const double ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
                      + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    return ms / readings;
}

// All four variants run against one simulator and one broker, so the options are what differs
// between the rows. A failed run throws and ends the table before it is printed.
void CpuTable(const Broker& broker, int readings, int rounds)
{
    const TempDir dir("bench-gateway-cpu");
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
    struct Row {
        const char* name;
        std::vector<std::string> more;
        std::vector<double> ms;
    };
    // The plain monitor has to stay first, since the baseline is taken from rows[0].
    std::vector<Row> rows{{"monitor alone", {}, {}},
                          {"--mqtt", {"--mqtt", url, "--mqtt-topic", "bench/cpu"}, {}},
                          {"--metrics", {"--metrics", "0"}, {}},
                          {"--mqtt and --metrics", {"--mqtt", url, "--mqtt-topic", "bench/cpu", "--metrics", "0"}, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // The starting row moves on by one each round. The reference makes the sample land in
            // its own row whatever the order.
            Row& row = rows[(k + static_cast<std::size_t>(round)) % rows.size()];
            std::vector<std::string> argv{MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--interval", "0",
                                          "--count", std::to_string(readings), "--quiet"};
            argv.insert(argv.end(), row.more.begin(), row.more.end());
            row.ms.push_back(CpuPerReading(argv, readings, dir.Path("err")));
        }
    }
    std::printf("CPU a reading (user + system), %d readings a run, median of %d runs, simulator unpaced:\n", readings,
                rounds);
    const double alone = Median(rows[0].ms);
    // The first row is compared with itself, so it shows +0.0000 ms and a ratio of 1.00.
    for (const Row& row : rows)
        std::printf("  %-22s %.4f ms   (+%.4f ms beyond monitor alone, ratio %.2f)\n", row.name, Median(row.ms),
                    Median(row.ms) - alone, Median(row.ms) / alone);
}

// Finds the VmRSS line in /proc and reads the number after its 6-character label; atol skips the
// blanks and stops at the unit. Gives -1 when the process is gone or has no such line.
long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Polls all 50 devices from one gateway process, samples it each second, then stops it and judges
// its closing summary. The result is true only if everything except memory, which is just printed,
// came out right.
bool Soak(const Broker& broker, int seconds)
{
    const TempDir dir("bench-gateway-soak");
    std::string addresses;
    // Builds "1,2,...,50" for the simulator, the same addresses the monitor is given as "1-50".
    for (int a = 1; a <= 50; ++a)
        addresses += (a > 1 ? "," : "") + std::to_string(a);
    SimProcess sim({MOVARA_SIM_PATH, "--address", addresses});
    // The port is picked beforehand because the scrapes have to know it, and the gateway's
    // standard output is thrown away.
    const int port = movara::cli::metrics::test::FreePort();
    const pid_t pid = Spawn({MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--address", "1-50", "--interval", "0",
                             "--quiet", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-topic",
                             "bench/soak", "--metrics", "127.0.0.1:" + std::to_string(port)},
                            dir.Path("err"));
    std::vector<long> rss;
    int scrapes = 0, failed = 0;
    const auto start = Clock::now();
    for (int s = 1; s <= seconds; ++s) {
        // Waiting for a point counted from the start keeps the time taken by a scrape from adding
        // up over the run. The first scrape comes after one second, which leaves the gateway time
        // to start.
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        const std::string body = movara::cli::metrics::test::Get(port, "/metrics");
        ++scrapes;
        // An empty or failed response lacks this text too, so it counts as a failed scrape.
        if (body.find("movara_up{") == std::string::npos)
            ++failed;
        rss.push_back(RssKiB(pid));
    }
    const std::string last = movara::cli::metrics::test::Get(port, "/metrics");
    kill(pid, SIGTERM);
    int status = 0;
    // The gateway must have ended before its error file is read, or the summary might not be there
    // yet.
    waitpid(pid, &status, 0);
    const std::string err = Slurp(dir.Path("err"));
    const std::size_t at = err.find("summary: ");
    // Without a summary the whole error text is shown instead, which tells why the gateway ended.
    const std::string summary = at == std::string::npos ? err : err.substr(at);

    // Median of the samples from index from up to, but not including, to. A single odd sample
    // hardly moves it.
    const auto window = [&](std::size_t from, std::size_t to) {
        std::vector<double> v(rss.begin() + static_cast<long>(from), rss.begin() + static_cast<long>(to));
        return Median(v);
    };
    const std::size_t n = rss.size();
    // 180 samples give windows of 18; a run of fewer than 10 still gets a window of one.
    const std::size_t tenth = std::max<std::size_t>(n / 10, 1);
    std::printf("\n50 devices polled back to back for %d s with --mqtt and --metrics, /metrics scraped every second:\n",
                seconds);
    std::printf("  scrapes %d, without the readings %d\n", scrapes, failed);
    // For 180 samples the windows are 0 to 17, 81 to 99 and 162 to 179. Similar medians mean that
    // memory did not grow.
    std::printf("  RSS: after %zu s %.0f KiB, midway %.0f KiB, last %zu s %.0f KiB, max %ld KiB\n", tenth,
                window(0, tenth), window(n / 2 - tenth / 2, n / 2 + tenth / 2 + 1), tenth, window(n - tenth, n),
                *std::max_element(rss.begin(), rss.end()));
    std::printf("  exit status %d; %s", WIFEXITED(status) ? WEXITSTATUS(status) : -1, summary.c_str());
    // Absent text counts as a loss, so a gateway that printed no summary fails the run.
    const bool dropped = summary.find(", dropped 0") == std::string::npos;
    const bool timeouts = summary.find("timeouts 0,") == std::string::npos;
    std::printf("  dropped: %s; timeouts: %s\n", dropped ? "SOME" : "none", timeouts ? "SOME" : "none");
    (void)last;
    return !dropped && !timeouts && failed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    int readings = 2000, rounds = 3, seconds = 180;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--readings")
            readings = value;
        else if (option == "--rounds")
            rounds = value;
        else if (option == "--seconds")
            seconds = value;
    }
    try {
        // One broker serves both parts. The first part reports failure by an exception and the
        // second by its result; either ends in exit status 1.
        Broker broker;
        CpuTable(broker, readings, rounds);
        return Soak(broker, seconds) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gateway_load: %s\n", e.what());
        return 1;
    }
}
