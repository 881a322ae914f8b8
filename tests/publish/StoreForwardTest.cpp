// Store and forward with the engine users already run: a site mosquitto (persistence on)
// bridged to a central one, the gateway publishing to the site broker. The central broker is
// stopped for 30 readings, during which the gateway and the site broker are restarted too;
// afterwards every reading reaches the central subscriber, in order, none published twice by
// the gateway, and a copy a broker redelivered is told apart (the same reading, sent with the
// DUP flag). The configuration is the README's recipe.

#include "MqttHarness.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace movara::mqtttest {
namespace {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;

const std::string kRoot = "movara/site/line";

// The site broker's bridge, as the README gives it (there the central host and a real client id).
std::string Bridge(int centralPort)
{
    return "connection central\n"
           "address 127.0.0.1:" + std::to_string(centralPort) + "\n"
           "topic movara/# out 1\n"
           "cleansession false\n"
           "remote_clientid movara-bridge-site\n"
           "restart_timeout 1 2\n"
           "max_queued_messages 100000\n";
}

std::vector<std::string> Gateway(const SimProcess& sim, const Broker& site, std::vector<std::string> more)
{
    std::vector<std::string> args{MOVARA_CLI_PATH, "monitor", "--port", sim.Port(), "--json", "--interval", "0.1",
                                  "--mqtt", "mqtt://127.0.0.1:" + std::to_string(site.Port()),
                                  "--mqtt-topic", kRoot, "--mqtt-client-id", "movara-site-line"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many PUBLISH packets of the state topic the broker logged as `packet` ("Received PUBLISH
// from CLIENT" or "Sending PUBLISH to CLIENT", CLIENT a regular expression), by their DUP flag.
int Publishes(const std::string& log, const std::string& packet, bool dup)
{
    const std::regex publish(packet + " \\(d" + (dup ? "1" : "0") + ", q1, r0, m\\d+, '" + kRoot + "/1/state'");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), publish), std::sregex_iterator()));
}

TEST(StoreAndForward, CentralBrokerAwayFor30ReadingsWithGatewayAndSiteRestartsEveryReadingArrivesInOrder)
{
    Broker central;
    BrokerOptions siteOptions;
    siteOptions.extraConfig = Bridge(central.Port());
    Broker site(siteOptions);
    Subscriber centre(central.Port(), kRoot + "/1/state");
    SimProcess sim({MOVARA_SIM_PATH});

    Child first(Gateway(sim, site, {}));
    ASSERT_TRUE(centre.WaitFor([](const auto& m) { return m.size() >= 3; })) << first.Err();
    central.Stop();
    const std::size_t atStop = LinesOf(first.Out()).size();
    ASSERT_TRUE(first.WaitForOutput([&](const std::string& out) { return LinesOf(out).size() >= atStop + 30; }, 20000));
    const ProcessResult firstRun = first.Stop(SIGTERM);
    EXPECT_EQ(firstRun.exitStatus, 0) << firstRun.err;
    EXPECT_NE(firstRun.err.find("queued 0, dropped 0"), std::string::npos) << firstRun.err;

    // The site broker restarts with the readings it holds for the centre; so does the gateway.
    site.Stop();
    site.Start();
    const ProcessResult secondRun = RunProcess(Gateway(sim, site, {"--count", "5"}));
    EXPECT_EQ(secondRun.exitStatus, 0) << secondRun.err;

    std::vector<std::string> taken = ReadingTimes(LinesOf(firstRun.out));
    for (const std::string& t : ReadingTimes(LinesOf(secondRun.out)))
        taken.push_back(t);
    ASSERT_GE(taken.size(), atStop + 35);

    central.Start();
    const auto arrived = [&] { return ReadingTimes(centre.Messages()); };
    const auto firstCopies = [&] {
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (const std::string& t : arrived())
            if (seen.insert(t).second)
                unique.push_back(t);
        return unique;
    };
    ASSERT_TRUE(centre.WaitFor([&](const auto&) { return firstCopies().size() >= taken.size(); },
                               std::chrono::seconds(30)))
        << firstCopies().size() << " of " << taken.size() << "\nsite:\n" << site.Log();
    EXPECT_EQ(firstCopies(), taken) << "every reading, in the order taken";

    // The gateway published each reading once, never as a copy.
    const std::string siteLog = site.Log();
    const std::string fromGateway = "Received PUBLISH from movara-site-line";
    EXPECT_EQ(Publishes(siteLog, fromGateway, false), static_cast<int>(taken.size()));
    EXPECT_EQ(Publishes(siteLog, fromGateway, true), 0);
    // A second copy at the centre is one a broker sent again, flagged DUP: the bridge to the
    // central broker, or the central broker to its subscriber after its own restart.
    const std::string centralLog = central.Log();
    const int copies = static_cast<int>(arrived().size() - taken.size());
    EXPECT_LE(copies, Publishes(centralLog, "Received PUBLISH from movara-bridge-site", true)
                          + Publishes(centralLog, "Sending PUBLISH to movara-test-sub-[0-9-]+", true))
        << centralLog;
}

} // namespace
} // namespace movara::mqtttest
