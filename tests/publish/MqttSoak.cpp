// Soak of monitor --mqtt: three simulated transmitters polled without pause, every reading
// published through a real mosquitto that is restarted twice on the way. Every reading
// monitor printed must be received by the subscriber or counted as dropped, in the order taken,
// and the summary's counts must agree with what arrived.
//
// Usage: mqtt_soak [--readings N]   (default 10000)

#include "Process.h"
#include "MqttHarness.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace movara::mqtttest {
namespace {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::SimProcess;

constexpr int kDevices = 3;
constexpr int kQueue = 300;

int Fail(const std::string& what)
{
    std::fprintf(stderr, "mqtt soak: FAILED: %s\n", what.c_str());
    return 1;
}

std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

int Run(int readings)
{
    const int rounds = (readings + kDevices - 1) / kDevices;
    Broker broker;
    Subscriber sub(broker.Port(), "movara/soak/+/state");
    SimProcess sim({MOVARA_SIM_PATH, "--address", "1-3", "--baud", "19200"});
    Child gateway({MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--baud", "19200", "--address", "1-3",
                   "--interval", "0", "--timeout", "200", "--count", std::to_string(rounds), "--mqtt",
                   "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-topic", "movara/soak", "--mqtt-queue",
                   std::to_string(kQueue)});
    const auto started = std::chrono::steady_clock::now();
    for (const double share : {0.3, 0.65}) {
        const std::size_t at = static_cast<std::size_t>(share * rounds * kDevices);
        if (!gateway.WaitForOutput([at](const std::string& out) { return Lines(out) >= at; }, 600000))
            return Fail("monitor stopped printing before reading " + std::to_string(at));
        // The gateway holds still until the subscriber has everything, so the broker stops with
        // nothing unacknowledged on either side: a message seen twice is then the gateway's fault.
        gateway.Signal(SIGSTOP);
        sub.WaitQuiet();
        broker.Stop();
        gateway.Signal(SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        broker.Start();
    }
    const ProcessResult r = gateway.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Readings pushed out of the full queue during the outages fail the finite run (exit 6).
    const bool someDropped = r.err.find(", dropped 0\n") == std::string::npos;
    if (r.exitStatus != (someDropped ? 6 : 0))
        return Fail("monitor exited with " + std::to_string(r.exitStatus) + ": " + r.err);
    if (r.err.find("AddressSanitizer") != std::string::npos || r.err.find("LeakSanitizer") != std::string::npos)
        return Fail(r.err);

    // What monitor printed: "TIME address A temperature: ..." per reading.
    std::map<std::string, std::vector<std::string>> printed; // by address, in order
    std::size_t total = 0, timeouts = 0;
    {
        std::istringstream in(r.out);
        static const std::regex line(R"((\S+) address (\d+) (.*))");
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (!std::regex_match(text, m, line))
                return Fail("unexpected line: " + text);
            // A reading whose reply came while the gateway was held still times out; it is
            // published all the same (as a timeout).
            if (m[3].str() == "timeout")
                ++timeouts;
            else if (m[3].str().rfind("temperature: ", 0) != 0)
                return Fail("a reading failed: " + text);
            printed[m[2]].push_back(m[1]);
            ++total;
        }
    }
    if (timeouts > 4)
        return Fail(std::to_string(timeouts) + " readings timed out");
    if (total != static_cast<std::size_t>(rounds * kDevices))
        return Fail("printed " + std::to_string(total) + " readings, not " + std::to_string(rounds * kDevices));

    static const std::regex summary(R"(published (\d+), queued (\d+), dropped (\d+))");
    std::smatch counts;
    if (!std::regex_search(r.err, counts, summary))
        return Fail("no summary: " + r.err);
    const long published = std::stol(counts[1]), queued = std::stol(counts[2]), dropped = std::stol(counts[3]);

    if (!sub.WaitFor([published](const auto& m) { return static_cast<long>(m.size()) >= published; },
                     std::chrono::seconds(20)))
        return Fail("the subscriber got " + std::to_string(sub.Messages().size()) + " of " + std::to_string(published));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::map<std::string, std::vector<std::string>> received; // by address
    std::size_t duplicates = 0;
    {
        static const std::regex time("\"time\":\"([^\"]+)\"");
        std::set<std::string> seen;
        for (const Received& m : sub.Messages()) {
            std::smatch t;
            if (!std::regex_search(m.payload, t, time))
                return Fail("payload without time: " + m.payload);
            const std::string address = m.topic.substr(12, m.topic.find('/', 12) - 12);
            if (!seen.insert(address + " " + t[1].str()).second)
                ++duplicates;
            received[address].push_back(t[1]);
        }
    }
    if (duplicates > 0)
        return Fail(std::to_string(duplicates) + " readings arrived twice");
    std::size_t got = 0, missing = 0;
    for (const auto& [address, times] : printed) {
        const std::vector<std::string>& in = received[address];
        std::size_t next = 0;
        for (const std::string& t : times) {
            if (next < in.size() && in[next] == t)
                ++next;
            else
                ++missing;
        }
        if (next != in.size())
            return Fail("address " + address + ": received out of order, or something never printed");
        got += in.size();
    }
    if (static_cast<long>(got) != published || static_cast<long>(missing) != dropped + queued || queued != 0)
        return Fail("summary published " + std::to_string(published) + " queued " + std::to_string(queued) + " dropped "
                    + std::to_string(dropped) + ", subscriber got " + std::to_string(got) + ", missing "
                    + std::to_string(missing));
    std::printf("mqtt soak: %zu readings of %d devices in %.1f s, two broker restarts: %ld received, %ld dropped "
                "(queue %d), none lost, none twice; %zu timeouts around the stops\n",
                total, kDevices, seconds, published, dropped, kQueue, timeouts);
    return 0;
}

} // namespace
} // namespace movara::mqtttest

int main(int argc, char** argv)
{
    int readings = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--readings")
            readings = std::atoi(argv[i + 1]);
    }
    try {
        return movara::mqtttest::Run(readings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mqtt soak: FAILED: %s\n", e.what());
        return 1;
    }
}
