// monitor --mqtt across a serial server that restarts: movara-sim --listen on 127.0.0.1 stopped
// and started again on the same port while a real mosquitto takes the readings.

#include "MqttHarness.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace movara::mqtttest {
namespace {

using namespace std::chrono_literals;
using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::SimProcess;

std::string Field(const std::string& payload, const char* name)
{
    const std::regex field(std::string("\"") + name + "\":\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(payload, match, field) ? std::string(match[1]) : std::string("(none)");
}

TEST(ServerRestart, ReadingsResumeTheMissedAreCountedNothingIsPublishedTwice)
{
    Broker broker;
    Subscriber sub(broker.Port(), "site/line/1/state");
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{MOVARA_SIM_PATH, "--listen", "tcp:127.0.0.1:0"});
    const std::string port = first->Port();
    const std::string number = port.substr(port.rfind(':') + 1);
    Child monitor({MOVARA_CLI_PATH, "monitor", "--port", port, "--interval", "0.2", "--count", "15", "--timeout", "200",
                   "--csv", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-topic", "site/line"});
    std::this_thread::sleep_for(600ms);
    first.reset(); // SIGTERM: the connection closes under the monitor
    std::this_thread::sleep_for(300ms);
    SimProcess second({MOVARA_SIM_PATH, "--listen", "tcp:127.0.0.1:" + number});
    const ProcessResult r = monitor.Finish(20s);
    ASSERT_EQ(r.exitStatus, 0) << r.err;

    // The rows as printed: every round has one, ok before, disconnected while down, ok again.
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line); // the header
    std::vector<std::string> printed;
    while (std::getline(lines, line))
        printed.push_back(line.substr(line.rfind(',') + 1));
    ASSERT_EQ(printed.size(), 15u) << r.out;
    std::string runs;
    for (const std::string& status : printed)
        if (runs.empty() || runs.substr(runs.rfind(' ') + 1) != status)
            runs += " " + status;
    EXPECT_EQ(runs, " ok disconnected ok") << r.out;
    const auto missed = std::count(printed.begin(), printed.end(), "disconnected");
    EXPECT_NE(r.err.find(", disconnected " + std::to_string(missed) + ", published 15, queued 0, dropped 0\n"),
              std::string::npos)
        << r.err;

    // The broker got each reading once, in order, the missed ones marked as such.
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 15; })) << sub.Messages().size();
    sub.WaitQuiet();
    const auto states = sub.Messages();
    ASSERT_EQ(states.size(), 15u);
    std::set<std::string> times;
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(Field(states[i].payload, "status"), printed[i]) << i << ": " << states[i].payload;
        times.insert(Field(states[i].payload, "time"));
    }
    EXPECT_EQ(times.size(), 15u) << "a reading was published twice";
}

} // namespace
} // namespace movara::mqtttest
