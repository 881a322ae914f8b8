#pragma once

// What the gateway publishes, as plain functions: the broker address, the topics, the reading
// payloads and the Home Assistant discovery configs. No network here.

#include "Interpretation.h"
#include "Output.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movara::cli::publish {

struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
};

// "mqtt://HOST[:PORT]" (1883 by default) or "mqtts://HOST[:PORT]" (8883); "[::1]:PORT" for an
// IPv6 address. Throws UsageError.
BrokerUrl ParseBrokerUrl(const std::string& text);
std::string BrokerUrlText(const BrokerUrl& url);

// A prefix topics can be built on: not empty, no wildcards, no empty level at either end.
// Throws UsageError naming the option.
void CheckTopicPrefix(const std::string& option, const std::string& prefix);

std::string StatusTopic(const std::string& prefix);                       // <prefix>/status
// <prefix>/served-by: the client id of the gateway that serves the root, retained.
std::string ServedByTopic(const std::string& prefix);
// <prefix>/<address>/availability: "online" while the device answers, retained.
std::string AvailabilityTopic(const std::string& prefix, std::uint8_t address);
std::string StateTopic(const std::string& prefix, std::uint8_t address); // <prefix>/<address>/state

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// One reading, compact, in the shape of the lines of --json (ReadingRecord):
// {"time":"...","address":1,"name":null,"temperature":23.5,"humidity":56.0,"status":"ok"}.
// Without a reading both values are null, so nothing stale is shown.
std::string StatePayload(const ReadingRow& row);

struct RetainedMessage {
    std::string topic;
    std::string payload;
    bool operator==(const RetainedMessage&) const = default;
};

struct DiscoveredDevice {
    std::uint8_t address = 1;
    std::string port;                    // as given on the command line
    std::optional<std::string> version; // "0105"; none when the settings read at start failed
    std::string name;                    // from --devices; "Movara <address> on <port>" when empty
    std::string area;                    // from --devices: Home Assistant's suggested area
};

// One retained config per sensor (temperature, humidity) under
// <discoveryPrefix>/sensor/<node>/<sensor>/config, with ids derived from the topic prefix and
// the address, so they stay the same from one run to the next.
std::vector<RetainedMessage> DiscoveryConfigs(const std::string& discoveryPrefix, const std::string& topicPrefix,
                                              const DiscoveredDevice& device);

// What the configs of a run are found under, and whether one found there is the config of this
// line's topic root for an address not among `served` (a transmitter re-addressed or removed),
// which is then removed so that Home Assistant keeps no ghost device.
std::string DiscoveryFilter(const std::string& discoveryPrefix);
bool StaleDiscoveryConfig(const std::string& topic, const std::string& discoveryPrefix, const std::string& topicPrefix,
                          const std::vector<std::uint8_t>& served);

} // namespace movara::cli::publish
