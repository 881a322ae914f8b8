#pragma once

// monitor as a gateway: the --mqtt options, and the readings of the transmitters on one line
// published to a broker with their availability and, on request, Home Assistant discovery.

#include "BrokerClient.h"
#include "Cli.h"
#include "Identity.h"
#include "Payloads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movara::cli::publish {

struct GatewayOptions {
    BrokerSettings broker;
    std::string topicPrefix;
    std::optional<std::string> discoveryPrefix; // --ha-discovery
    std::optional<std::string> passwordWarning; // the password file is readable by others
};

// --mqtt, --mqtt-topic, --mqtt-client-id, --mqtt-user, --mqtt-password-file, --mqtt-cafile,
// --mqtt-qos, --mqtt-queue, --ha-discovery.
const OptionGroup& MqttOptionGroup();

// Nothing without --mqtt. The password comes from --mqtt-password-file, else from the
// MOVARA_MQTT_PASSWORD environment variable, never from the command line; once it is read the
// process cannot be dumped. The topic root and the client id default to the gateway's
// identity. Throws UsageError, before anything is sent.
std::optional<GatewayOptions> GatewayOptionsFrom(const ParsedArgs& args, const GatewayIdentity& identity);

class Gateway {
public:
    // Connection changes are written to err as one line each; the client runs on loop.
    Gateway(GatewayOptions options, Output& err, line::EventLoop& loop);

    // Connects (retrying while the broker cannot be reached), with the discovery configs of
    // these devices when asked for.
    void Start(const std::vector<DiscoveredDevice>& devices);
    void Reading(std::uint8_t address, const ReadingRow& row);
    // Sends what is still queued (a few seconds at most), then "offline", and disconnects.
    void Finish();

    PublishCounts Counts() const { return client.Counts(); }
    // "published N, queued N, dropped N"
    std::string CountsText() const;
    const std::optional<std::string>& Refusal() const { return client.Refusal(); }
    BrokerClient& Client() { return client; }

private:
    GatewayOptions options;
    Output& err;
    BrokerClient client;
};

} // namespace movara::cli::publish
