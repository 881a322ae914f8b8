// Two gateways given the same topic root with different client ids, one real mosquitto: the
// second finds the root served by the first, says so naming it and exits 4, and the first
// goes on undisturbed; once the first has stopped, the root is free again.

#include "MqttHarness.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace movara::mqtttest {
namespace {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;

std::vector<std::string> Gateway(const SimProcess& sim, const Broker& broker, const std::string& clientId,
                                 std::vector<std::string> more)
{
    std::vector<std::string> args{MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--quiet",
                                  "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                                  "--mqtt-topic", "site/hall", "--mqtt-client-id", clientId};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> Payloads(const std::vector<Received>& messages)
{
    std::vector<std::string> out;
    for (const Received& m : messages)
        out.push_back(m.payload);
    return out;
}

TEST(TwoGateways, TheSecondOnARootServedByALiveOneNamesItAndExits4)
{
    Broker broker;
    Subscriber sub(broker.Port(), "site/hall/#");
    SimProcess simA({MOVARA_SIM_PATH, "--temperature", "20"});
    SimProcess simB({MOVARA_SIM_PATH, "--temperature", "30"});
    Child first(Gateway(simA, broker, "gw-first", {"--interval", "0.1"}));
    ASSERT_TRUE(sub.WaitFor([&](const auto&) { return sub.OnTopic("site/hall/1/state").size() >= 2; }))
        << first.Err();

    const ProcessResult second = RunProcess(Gateway(simB, broker, "gw-second", {"--count", "3", "--interval", "0.1"}));
    EXPECT_EQ(second.exitStatus, 4) << second.err;
    EXPECT_NE(second.err.find("movara-cli: the topic root site/hall is served by another live gateway, the client "
                              "gw-first (this one is gw-second): stopping rather than mixing readings with it\n"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("summary: "), std::string::npos) << second.err;

    // The first goes on: its readings flow, nothing of the second's arrived, its status was
    // never touched.
    const std::size_t before = sub.OnTopic("site/hall/1/state").size();
    ASSERT_TRUE(sub.WaitFor([&](const auto&) { return sub.OnTopic("site/hall/1/state").size() >= before + 3; }));
    for (const Received& m : sub.OnTopic("site/hall/1/state"))
        EXPECT_NE(m.payload.find("\"temperature\":20.0"), std::string::npos) << m.payload;
    EXPECT_EQ(Payloads(sub.OnTopic("site/hall/status")), std::vector<std::string>{"online"});
    EXPECT_EQ(Payloads(sub.OnTopic("site/hall/served-by")), std::vector<std::string>{"gw-first"});
    EXPECT_EQ(broker.Log().find("already connected"), std::string::npos);

    const ProcessResult stopped = first.Stop(SIGTERM);
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    ASSERT_TRUE(sub.WaitFor([&](const auto&) { return sub.OnTopic("site/hall/status").size() == 2; }));
    EXPECT_EQ(sub.OnTopic("site/hall/status").back().payload, "offline");

    // A root whose gateway is offline is free to take.
    const ProcessResult later = RunProcess(Gateway(simB, broker, "gw-second", {"--count", "2", "--interval", "0.1"}));
    EXPECT_EQ(later.exitStatus, 0) << later.err;
    const std::vector<Received> held = RetainedNow(broker.Port(), "site/hall/served-by");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].payload, "gw-second");
}

} // namespace
} // namespace movara::mqtttest
