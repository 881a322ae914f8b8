// The broker address, topics and payloads, as exact texts.

#include "Options.h"
#include "Output.h"
#include "Payloads.h"

#include <gtest/gtest.h>

namespace movara::cli::publish {
namespace {

// Checks the texts that go between the gateway and an MQTT broker: URLs split into TLS flag, host
// and port, topics built on a prefix, and JSON state and discovery payloads. Each test calls the
// functions directly with literal input and starts no broker. UrlCase rows feed the parameterised
// URL test; the other tests hold their input in the body. Most payloads are compared whole, so a
// change of key order, spacing or number format fails here.
struct UrlCase {
    const char* name;
    const char* text;
    bool tls;
    const char* host;
    int port;
};
// Its cases run as Urls/BrokerUrls, which leaves the plain name BrokerUrls free for the TEST below
// with its different fixture class.
class BrokerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrls, Parse)
{
    const UrlCase& c = GetParam();
    const BrokerUrl url = ParseBrokerUrl(c.text);
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Urls, BrokerUrls, ::testing::Values(
    UrlCase{"PlainDefaultPort", "mqtt://broker.local", false, "broker.local", 1883},
    UrlCase{"PlainWithPort", "mqtt://10.0.0.5:1884", false, "10.0.0.5", 1884},
    UrlCase{"TlsDefaultPort", "mqtts://broker", true, "broker", 8883},
    UrlCase{"TrailingSlash", "mqtt://broker:1/", false, "broker", 1},
    UrlCase{"Ipv6", "mqtts://[::1]:8884", true, "::1", 8884}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BrokerUrls, RefusesWhatIsNotHostAndPort)
{
    // Ports 0 and 65536 sit just outside the valid range 1 to 65535. A lone trailing slash parses,
    // but a path after it does not.
    for (const char* bad : {"broker:1883", "http://broker", "mqtt://", "mqtt://:1883", "mqtt://b:0", "mqtt://b:65536",
                            "mqtt://b:x", "mqtt://b/topic", "mqtt://user@b", "mqtts://[::1"})
        EXPECT_THROW(ParseBrokerUrl(bad), UsageError) << bad;
    // Parsing drops the brackets and fills in 8883; the text form must put the brackets back, or
    // the address's colons would run into the port's.
    EXPECT_EQ(BrokerUrlText(ParseBrokerUrl("mqtts://[::1]")), "mqtts://[::1]:8883");
}

// The default prefix is the gateway's identity (tests/fleet).
TEST(Topics, PrefixAndItsChecks)
{
    EXPECT_EQ(StateTopic("site/hall", 12), "site/hall/12/state");
    EXPECT_EQ(StatusTopic("site/hall"), "site/hall/status");
    EXPECT_NO_THROW(CheckTopicPrefix("--mqtt-topic", "site/hall 2"));
    // MQTT keeps + and # for subscription filters, and a leading, trailing or doubled slash would
    // make an empty topic level.
    for (const char* bad : {"", "a/+/b", "a/#", "/a", "a/", "a//b"})
        EXPECT_THROW(CheckTopicPrefix("--mqtt-topic", bad), UsageError) << bad;
}

TEST(StatePayloads, ReadingTimeoutExceptionNamed)
{
    // Values are in tenths: -50 prints as -5.0 and 563 as 56.3.
    const MeasurementReading reading{-50, 563};
    EXPECT_EQ(StatePayload({"2026-12-22T14:36:44.840+01:00", 3, &reading, std::nullopt}),
              R"({"time":"2026-12-22T14:36:44.840+01:00","address":3,"name":null,"temperature":-5.0,"humidity":56.3,)"
              R"("status":"ok"})");
    // No reading and no exception code means a timeout; both values stay in the payload as null.
    EXPECT_EQ(StatePayload({"2026-12-22T14:36:45.840-03:30", 3, nullptr, std::nullopt}),
              R"({"time":"2026-12-22T14:36:45.840-03:30","address":3,"name":null,"temperature":null,"humidity":null,)"
              R"("status":"timeout"})");
    EXPECT_EQ(StatePayload({"2026-12-22T14:36:46.840+00:00", 3, nullptr, 2}),
              R"({"time":"2026-12-22T14:36:46.840+00:00","address":3,"name":null,"temperature":null,"humidity":null,)"
              R"("status":"exception 2"})");
    ReadingRow named{"2026-12-22T14:36:47.840+00:00", 3, &reading, std::nullopt};
    named.name = "Cold \"room\" 2";
    EXPECT_EQ(StatePayload(named), R"({"time":"2026-12-22T14:36:47.840+00:00","address":3,"name":"Cold \"room\" 2",)"
                                   R"("temperature":-5.0,"humidity":56.3,"status":"ok"})");
}

// Has no comma at either end, so the expected texts below add their own.
constexpr const char* kAvailability =
    R"("availability":[{"topic":"movara/ttyUSB0/status"},{"topic":"movara/ttyUSB0/5/availability"}],)"
    R"("availability_mode":"all")";

TEST(Discovery, OneConfigPerSensorWithDeviceAndAvailability)
{
    const auto configs = DiscoveryConfigs("homeassistant", "movara/ttyUSB0", {5, "/dev/ttyUSB0", "0105", {}, {}});
    const std::string device =
        R"("device":{"identifiers":["movara_ttyUSB0_5"],"name":"Movara 5 on /dev/ttyUSB0","manufacturer":"Movara",)"
        R"("model":"Movara temperature and humidity transmitter","sw_version":"0105"})";
    // Stops the test here on a wrong count, since both elements are indexed below.
    ASSERT_EQ(configs.size(), 2u);
    // Who published it, last: the program, its version and where to get support.
    const std::string origin = configs[0].payload.substr(configs[0].payload.rfind(R"(,"origin":)"));
    // Searching backwards from position 0 can match only at the start, and the version's value is
    // left open.
    EXPECT_EQ(origin.rfind(R"(,"origin":{"name":"movara-cli","sw_version":")", 0), 0u) << origin;
    EXPECT_NE(origin.find(R"(","support_url":"http)"), std::string::npos) << origin;
    EXPECT_EQ(configs[0].topic, "homeassistant/sensor/movara_ttyUSB0_5/temperature/config");
    EXPECT_EQ(configs[0].payload,
              std::string(R"({"name":"Temperature","unique_id":"movara_ttyUSB0_5_temperature",)")
                  + R"("state_topic":"movara/ttyUSB0/5/state","value_template":"{{ value_json.temperature }}",)"
                  + R"("device_class":"temperature","unit_of_measurement":"°C","state_class":"measurement",)"
                  + kAvailability + "," + device + origin);
    EXPECT_EQ(configs[1].topic, "homeassistant/sensor/movara_ttyUSB0_5/humidity/config");
    // Reusing the origin cut from the first payload also requires both configurations to carry the
    // same one.
    EXPECT_EQ(configs[1].payload,
              std::string(R"({"name":"Humidity","unique_id":"movara_ttyUSB0_5_humidity",)")
                  + R"("state_topic":"movara/ttyUSB0/5/state","value_template":"{{ value_json.humidity }}",)"
                  + R"("device_class":"humidity","unit_of_measurement":"%","state_class":"measurement",)"
                  + kAvailability + "," + device + origin);
}

TEST(Discovery, IdsFollowPrefixAndAddressAndVersionIsLeftOutWhenUnknown)
{
    const auto configs = DiscoveryConfigs("ha", "site/hall-2/\"x\"", {247, "COM3", std::nullopt, {}, {}});
    // Slashes and quotes each become an underscore in the id while the hyphen stays; the state
    // topic below keeps the prefix, with its quotes escaped for JSON.
    EXPECT_EQ(configs[0].topic, "ha/sensor/site_hall-2__x__247/temperature/config");
    EXPECT_NE(configs[0].payload.find(R"("unique_id":"site_hall-2__x__247_temperature")"), std::string::npos);
    EXPECT_NE(configs[0].payload.find(R"("state_topic":"site/hall-2/\"x\"/247/state")"), std::string::npos);
    // The 0 is part of the pattern because the origin object has an sw_version key too.
    EXPECT_EQ(configs[0].payload.find(R"("sw_version":"0)"), std::string::npos);
    // The same input gives the same ids on every run.
    EXPECT_EQ(configs, DiscoveryConfigs("ha", "site/hall-2/\"x\"", {247, "COM3", std::nullopt, {}, {}}));
}

} // namespace
} // namespace movara::cli::publish
