// From a transmitter's reply to a subscriber having the published reading, over loopback:
// movara-cli monitor --mqtt against movara-sim (the simulator's log gives the time the reply's
// last byte went out, on the same monotonic clock), side by side with Debian's mosquitto_pub
// publishing the same payload (a line written to `mosquitto_pub -l`), through the same broker
// to the same subscriber. The difference is what the gateway adds beyond the broker's own
// forwarding.
//
//   bench_publish [--readings N]   (default 1000)

#include "Process.h"
#include "TempDir.h"
#include "MqttHarness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using movara::test::Child;
using movara::test::SimProcess;
using movara::mqtttest::Broker;
using movara::mqtttest::Received;
using movara::mqtttest::Subscriber;
using Clock = std::chrono::steady_clock;

// Each side sends this many messages beyond the number asked for, and the first ones are left out
// of its figures.
constexpr int kWarmUp = 5;

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // Rounds to the nearest index: of 1000 values, p = 0.5 gives index 500 and p = 0.99 gives 989
    // (989.01 + 0.5, cut). The list must not be empty.
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time the last byte of each reply went out, from the simulator's log.
std::vector<Clock::time_point> ReplyTimes(const std::string& logPath)
{
    std::vector<Clock::time_point> out;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first, last, kind;
        // A blank or short line leaves kind empty and is passed over by the test below.
        fields >> first >> last >> kind;
        if (kind.rfind("TX:", 0) != 0)
            continue;
        const double ms = std::stod(last);
        // Milliseconds become whole microseconds, rounded: 12.3456 gives 12346. The result can be
        // set against Clock::now() only because the log counts from the same origin as the steady
        // clock.
        out.push_back(Clock::time_point(std::chrono::microseconds(static_cast<long long>(ms * 1000.0 + 0.5))));
    }
    return out;
}

// Pairs the n-th reply in the simulator's log with the n-th state message at the subscriber, and
// gives the time between them. It also hands back a payload for the other side to publish.
std::vector<double> Gateway(const Broker& broker, const Subscriber& sub, int readings, std::string& payload)
{
    const movara::test::TempDir dir("bench-publish");
    const std::string logPath = dir.Path("sim.log");
    std::vector<double> ms;
    {
        // The inner block ends the simulator before its log is read, so that the log is complete.
        SimProcess sim({MOVARA_SIM_PATH, "--log", logPath});
        Child gateway({MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--interval", "0.01", "--count",
                       std::to_string(readings + kWarmUp), "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                       "--mqtt-topic", "bench/gw"});
        const auto r = gateway.Finish();
        if (r.exitStatus != 0)
            throw std::runtime_error("monitor failed: " + r.err);
    }
    std::vector<Received> got;
    // The list is built afresh at each call, because the predicate gets the messages from the
    // start again. The result of the wait is not looked at: if messages are still missing, the
    // count check below throws.
    sub.WaitFor([&](const auto& m) {
        got.clear();
        for (const Received& x : m)
            if (x.topic == "bench/gw/1/state")
                got.push_back(x);
        return static_cast<int>(got.size()) >= readings + kWarmUp;
    });
    const std::vector<Clock::time_point> replies = ReplyTimes(logPath);
    // Pairing is by position, so one lost or extra message would shift all later pairs and falsify
    // their times.
    if (got.size() != replies.size())
        throw std::runtime_error("replies " + std::to_string(replies.size()) + " but messages " + std::to_string(got.size()));
    for (std::size_t i = kWarmUp; i < got.size(); ++i)
        ms.push_back(Ms(got[i].at - replies[i]));
    payload = got.back().payload;
    return ms;
}

// Keeps one mosquitto_pub running and writes it a line for each message, so process start and
// connection are not part of the measured times.
std::vector<double> MosquittoPub(const Broker& broker, const Subscriber& sub, int readings, const std::string& payload)
{
    int in[2];
    if (pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    const std::string port = std::to_string(broker.Port());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        // The child must give up its copy of the write end. Otherwise mosquitto_pub would hold its
        // own input open and never see it end.
        close(in[1]);
        execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-t", "bench/pub", "-q", "1",
               "-l", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    const std::string line = payload + "\n";
    std::vector<double> ms;
    for (int i = 0; i < readings + kWarmUp; ++i) {
        // Counted before the write, so that the wait below is for exactly this message. Only one
        // is under way at a time.
        const std::size_t before = sub.OnTopic("bench/pub").size();
        // Taken before the write, so passing the line through the pipe to mosquitto_pub is part of
        // the time.
        const Clock::time_point sent = Clock::now();
        if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("mosquitto_pub's input failed");
        std::vector<Received> got;
        // The predicate fetches the topic's messages itself and leaves them in got, whose last
        // entry then carries the arrival time.
        if (!sub.WaitFor([&](const auto&) { return (got = sub.OnTopic("bench/pub")).size() > before; },
                         std::chrono::seconds(5)))
            throw std::runtime_error("mosquitto_pub's message did not arrive");
        if (i >= kWarmUp)
            ms.push_back(Ms(got.back().at - sent));
        // The same 10 ms as the gateway's --interval 0.01, so both sides publish at a similar
        // pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The end of input makes mosquitto_pub finish; waiting for it before closing would never
    // return.
    close(in[1]);
    waitpid(pid, nullptr, 0);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    int readings = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--readings")
            readings = std::atoi(argv[i + 1]);
    }
    try {
        Broker broker;
        // The wildcard covers both bench/gw and bench/pub, so one subscriber receives both sides.
        // It subscribes before anything is published.
        Subscriber sub(broker.Port(), "bench/#");
        std::string payload;
        // The gateway has to go first: it supplies the payload that mosquitto_pub then repeats.
        const std::vector<double> gateway = Gateway(broker, sub, readings, payload);
        const std::vector<double> peer = MosquittoPub(broker, sub, readings, payload);
        std::printf("reply arrival (gateway) or line written (mosquitto_pub) to subscriber receipt, %d readings, "
                    "QoS 1, loopback:\n",
                    readings);
        std::printf("  %-34s median %6.3f ms   p99 %6.3f ms\n", "movara-cli monitor --mqtt", Percentile(gateway, 0.5),
                    Percentile(gateway, 0.99));
        std::printf("  %-34s median %6.3f ms   p99 %6.3f ms\n", "mosquitto_pub -l (same payload)", Percentile(peer, 0.5),
                    Percentile(peer, 0.99));
        // These are differences between the two sides' percentiles, not percentiles of single
        // differences, as the messages of the two runs are not paired.
        std::printf("  gateway beyond mosquitto_pub: median %+.3f ms (ratio %.2f), p99 %+.3f ms\n",
                    Percentile(gateway, 0.5) - Percentile(peer, 0.5), Percentile(gateway, 0.5) / Percentile(peer, 0.5),
                    Percentile(gateway, 0.99) - Percentile(peer, 0.99));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_publish: %s\n", e.what());
        return 1;
    }
}
