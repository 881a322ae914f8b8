// Home Assistant keeps no ghost device: the configs an earlier run published for addresses this
// one no longer serves are removed, and only those. Also the names and areas of --devices.

#include "MqttHarness.h"
#include "Payloads.h"
#include "Process.h"
#include "Programs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using movara::cli::publish::StaleDiscoveryConfig;
using movara::cli::test::Cli;
using movara::mqtttest::Broker;
using movara::mqtttest::Received;
using movara::mqtttest::RetainedNow;
using movara::mqtttest::Shell;
using movara::mqtttest::Subscriber;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;

// Checks the removal of old discovery configs twice. The StaleCase rows ask the predicate alone,
// with a fixed prefix, topic root and set of served addresses. The end-to-end test plants retained
// messages in a real broker, runs the gateway against the simulator and reads back what the broker
// still holds. The order counts there: the old configs have to be retained, and the subscriber for
// the readings set up, before the gateway starts.
struct StaleCase {
    const char* name;
    const char* topic;
    bool stale;
};

class StaleConfigs : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleConfigs, OnlyThisLinesConfigsOfAddressesNotServed)
{
    // Addresses 1 and 5 are served. In the config topics the root's slashes appear as underscores,
    // so address 9 of this line is movara_site-1_ttyUSB0_9.
    EXPECT_EQ(StaleDiscoveryConfig(GetParam().topic, "homeassistant", "movara/site-1/ttyUSB0", {1, 5}), GetParam().stale);
}

// The false rows protect configs that must stay. In ttyUSB0_1_9 the text after this line's own
// prefix is 1_9, which is no address, so the config belongs to a line called ttyUSB0_1. Likewise
// x9 is no number and 300 is above 247.
INSTANTIATE_TEST_SUITE_P(
    Topics, StaleConfigs,
    ::testing::Values(StaleCase{"AddressGone", "homeassistant/sensor/movara_site-1_ttyUSB0_9/temperature/config", true},
                      StaleCase{"HumidityToo", "homeassistant/sensor/movara_site-1_ttyUSB0_247/humidity/config", true},
                      StaleCase{"Served", "homeassistant/sensor/movara_site-1_ttyUSB0_5/temperature/config", false},
                      StaleCase{"AnotherLineThatExtendsTheName",
                                "homeassistant/sensor/movara_site-1_ttyUSB0_1_9/temperature/config", false},
                      StaleCase{"AnotherSite", "homeassistant/sensor/movara_site-2_ttyUSB0_9/temperature/config", false},
                      StaleCase{"NotOurSensor", "homeassistant/sensor/movara_site-1_ttyUSB0_9/pressure/config", false},
                      StaleCase{"NotAnAddress", "homeassistant/sensor/movara_site-1_ttyUSB0_x9/temperature/config", false},
                      StaleCase{"AddressOutOfRange", "homeassistant/sensor/movara_site-1_ttyUSB0_300/temperature/config",
                                false},
                      StaleCase{"OtherPrefix", "ha/sensor/movara_site-1_ttyUSB0_9/temperature/config", false}),
    [](const auto& i) { return std::string(i.param.name); });

// An absent topic yields a marker instead of an empty string, so it cannot be confused with a
// message whose payload is empty.
std::string RetainedPayload(const std::vector<Received>& held, const std::string& topic)
{
    for (const Received& r : held) {
        if (r.topic == topic)
            return r.payload;
    }
    return "<none>";
}

TEST(GhostDevices, EarlierAddressesRemovedOthersLeftDevicesNamed)
{
    Broker broker;
    SimProcess sim({MOVARA_SIM_PATH});
    // The line's name is the last part of the simulator's port path: /dev/pts/7 would give 7, and
    // so the node movara_s_7_ to which an address is appended.
    const std::string line = sim.Port().substr(sim.Port().rfind('/') + 1);
    const std::string node = "movara_s_" + line + "_";
    // Retained, so that the messages outlast their publisher. At QoS 1 mosquitto_pub waits for the
    // broker's acknowledgement, so each config is in place when its command returns.
    const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " -r -q 1 ";
    // What an earlier run left: address 9 of this line, and configs that are not this line's.
    const std::vector<std::string> earlier{"homeassistant/sensor/" + node + "9/temperature/config",
                                           "homeassistant/sensor/" + node + "9/humidity/config"};
    // The first is the hard case: it starts with this line's node and ends in 9, so a comparison
    // of the prefix alone would remove it.
    const std::vector<std::string> others{"homeassistant/sensor/" + node + "1_9/temperature/config",
                                          "homeassistant/sensor/kitchen_plug/power/config"};
    for (const std::string& topic : earlier)
        ASSERT_EQ(Shell(pub + "-t '" + topic + "' -m '{\"name\":\"old\"}'"), 0);
    for (const std::string& topic : others)
        ASSERT_EQ(Shell(pub + "-t '" + topic + "' -m '{\"name\":\"other\"}'"), 0);

    // Subscribed before the gateway runs, to see both readings of --count 2. The two + levels
    // stand for the site and the line.
    Subscriber states(broker.Port(), "movara/+/+/1/state");
    const movara::test::TempDir dir("discovery");
    std::ofstream(dir.Path("devices.ini")) << "[1]\nname = Boiler room\narea = Basement\n";
    // The option --site s fixes the site part of the names, so the node built above fits whatever
    // the host is called.
    const ProcessResult r = RunProcess(
        Cli({"monitor", "--port", sim.Port(), "--count", "2", "--interval", "1.5", "--quiet", "--mqtt",
             "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--ha-discovery", "--site", "s", "--devices",
             dir.Path("devices.ini")}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;

    // Fetched after the gateway has exited, so this is the state that Home Assistant would find at
    // its next start.
    const std::vector<Received> held = RetainedNow(broker.Port(), "homeassistant/#");
    for (const std::string& topic : earlier)
        EXPECT_EQ(RetainedPayload(held, topic), "<none>") << topic;
    for (const std::string& topic : others)
        EXPECT_EQ(RetainedPayload(held, topic), "{\"name\":\"other\"}") << topic;
    const std::string config = RetainedPayload(held, "homeassistant/sensor/" + node + "1/temperature/config");
    // The identifier is the node with address 1 appended, while the name comes from the devices
    // file.
    EXPECT_NE(config.find(R"("device":{"identifiers":[")" + node + R"(1"],"name":"Boiler room","manufacturer":"Movara")"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find(R"("suggested_area":"Basement")"), std::string::npos) << config;
    // The readings carry the name too.
    ASSERT_TRUE(states.WaitFor([](const auto& m) { return m.size() >= 2; })) << states.Messages().size();
    EXPECT_NE(states.Messages()[0].payload.find(R"(,"address":1,"name":"Boiler room","temperature":23.5,)"),
              std::string::npos)
        << states.Messages()[0].payload;
}

} // namespace
