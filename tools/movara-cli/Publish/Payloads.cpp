/*
 * Turns command-line text, readings and device details into MQTT topics and JSON payloads, keeping
 * no state between calls. ParseBrokerUrl and CheckTopicPrefix refuse bad input with UsageError;
 * the topic functions only join strings, so a prefix has to be checked before it reaches them.
 * DiscoveryConfigs builds its state and availability topics with those same functions, which keeps
 * the configs in step with them. DiscoveryFilter and StaleDiscoveryConfig depend on the config
 * topic layout DiscoveryConfigs writes, so the three have to change together.
 */
#include "Payloads.h"

#include "Identity.h"
#include "MovaraVersion.h"

#include <algorithm>

#include "Options.h"
#include "Output.h"


namespace movara::cli::publish {
namespace {

// Checking for one to five digits first keeps std::stoi from throwing: the largest value it can
// see is 99999, which the range check then refuses. Signs and spaces are refused too, while
// "00080" is read as 80.
int PortNumber(const std::string& url, const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--mqtt: bad port in '" + url + "'");
    const int port = std::stoi(text);
    if (port < 1 || port > 65535)
        throw UsageError("--mqtt: port must be 1 to 65535 in '" + url + "'");
    return port;
}

// Values are JSON text already: callers pass strings through JsonQuote and hand over nested
// objects and arrays as they are. Keys are given plain.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members)
{
    Record record;
    for (const auto& [key, value] : members)
        record.push_back({key, value});
    return JsonObject(record);
}

} // namespace

BrokerUrl ParseBrokerUrl(const std::string& text)
{
    BrokerUrl url;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        url.tls = true;
        url.port = 8883;
    } else {
        throw UsageError("--mqtt must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + text + "'");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find_first_of("/@?#") != std::string::npos)
        throw UsageError("--mqtt takes only a host and a port, not '" + text + "'");
    std::string portText;
    // The brackets show where an IPv6 address ends, as its own colons look like the one before a
    // port. For "[::1]:1884" close is 4, the host is the three characters from index 1, and the
    // port text starts at index 6.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            throw UsageError("--mqtt: unclosed '[' in '" + text + "'");
        url.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                throw UsageError("--mqtt: bad port in '" + text + "'");
            // For "[::1]:" this position equals the length, so substr gives an empty text, which
            // PortNumber refuses.
            portText = rest.substr(close + 2);
            url.port = PortNumber(text, portText);
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves
        // ":1" as the port. Without a colon, npos makes the host the whole text and the default
        // port stays.
        const std::size_t colon = rest.find(':');
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            url.port = PortNumber(text, rest.substr(colon + 1));
    }
    if (url.host.empty())
        throw UsageError("--mqtt: no host in '" + text + "'");
    return url;
}

std::string BrokerUrlText(const BrokerUrl& url)
{
    const bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + url.host + "]" : url.host) + ":"
           + std::to_string(url.port);
}

void CheckTopicPrefix(const std::string& option, const std::string& prefix)
{
    if (prefix.empty())
        throw UsageError(option + " must not be empty");
    // MQTT keeps '+' and '#' for subscription filters and allows no null character in a topic, so
    // a prefix with one of them could not be published to.
    if (prefix.find_first_of("+#") != std::string::npos || prefix.find('\0') != std::string::npos)
        throw UsageError(option + " must not contain '+' or '#': '" + prefix + "'");
    // Covers a doubled slash inside the prefix as well, as in "a//b". The emptiness check above
    // has to come first, because front() and back() need a character.
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        throw UsageError(option + " must not have an empty level: '" + prefix + "'");
}

std::string StatusTopic(const std::string& prefix) { return prefix + "/status"; }

std::string ServedByTopic(const std::string& prefix) { return prefix + "/served-by"; }

std::string AvailabilityTopic(const std::string& prefix, std::uint8_t address)
{
    return prefix + "/" + std::to_string(address) + "/availability";
}

std::string StateTopic(const std::string& prefix, std::uint8_t address)
{
    return prefix + "/" + std::to_string(address) + "/state";
}

std::string StatePayload(const ReadingRow& row) { return JsonObject(ReadingRecord(row)); }

std::vector<RetainedMessage> DiscoveryConfigs(const std::string& discoveryPrefix, const std::string& topicPrefix,
                                              const DiscoveredDevice& device)
{
    const std::string node = HomeAssistantNodeId(topicPrefix, device.address);
    const std::string state = StateTopic(topicPrefix, device.address);
    const std::string address = std::to_string(device.address);

    // Both sensor configs carry this same entry, and its shared identifier is what makes Home
    // Assistant show them as one device.
    std::vector<std::pair<std::string, std::string>> deviceEntry{
        {"identifiers", "[" + JsonQuote(node) + "]"},
        {"name", JsonQuote(device.name.empty() ? "Movara " + address + " on " + device.port : device.name)},
        {"manufacturer", JsonQuote("Movara")},
        {"model", JsonQuote("Movara temperature and humidity transmitter")},
    };
    // Without a version or an area the key is left out altogether, not sent empty.
    if (device.version)
        deviceEntry.emplace_back("sw_version", JsonQuote(*device.version));
    if (!device.area.empty())
        deviceEntry.emplace_back("suggested_area", JsonQuote(device.area));
    const std::string deviceJson = Object(deviceEntry);
    // Who published the config, as Home Assistant asks of discovery publishers.
    const std::string origin = Object({{"name", JsonQuote("movara-cli")},
                                       {"sw_version", JsonQuote(MOVARA_VERSION)},
                                       {"support_url", JsonQuote(MOVARA_SUPPORT_URL)}});

    // Unavailable while the gateway is offline, and while this transmitter does not answer;
    // both retained, so Home Assistant knows them as soon as it starts.
    const std::string availability = "[" + Object({{"topic", JsonQuote(StatusTopic(topicPrefix))}}) + ","
                                     + Object({{"topic", JsonQuote(AvailabilityTopic(topicPrefix, device.address))}})
                                     + "]";

    struct Sensor {
        const char* key;
        const char* name;
        const char* unit;
    };
    std::vector<RetainedMessage> configs;
    for (const Sensor& s : {Sensor{"temperature", "Temperature", "\u00b0C"}, Sensor{"humidity", "Humidity", "%"}}) {
        // The sensor's key is used four times: in the topic, the unique id, the template and the
        // device class. It therefore has to be both a member name of the state payload and a
        // device class Home Assistant knows.
        configs.push_back({discoveryPrefix + "/sensor/" + node + "/" + s.key + "/config",
                           Object({{"name", JsonQuote(s.name)},
                                   {"unique_id", JsonQuote(node + "_" + s.key)},
                                   {"state_topic", JsonQuote(state)},
                                   {"value_template", JsonQuote(std::string("{{ value_json.") + s.key + " }}")},
                                   {"device_class", JsonQuote(s.key)},
                                   {"unit_of_measurement", JsonQuote(s.unit)},
                                   {"state_class", JsonQuote("measurement")},
                                   {"availability", availability},
                                   {"availability_mode", JsonQuote("all")},
                                   {"device", deviceJson},
                                   {"origin", origin}})});
    }
    return configs;
}

// Each '+' matches one whole level, here the node and the sensor, so configs of other publishers
// can arrive too; StaleDiscoveryConfig sorts them out.
std::string DiscoveryFilter(const std::string& discoveryPrefix) { return discoveryPrefix + "/sensor/+/+/config"; }

bool StaleDiscoveryConfig(const std::string& topic, const std::string& discoveryPrefix, const std::string& topicPrefix,
                          const std::vector<std::uint8_t>& served)
{
    const std::string head = discoveryPrefix + "/sensor/" + HomeAssistantNodeBase(topicPrefix);
    if (topic.rfind(head, 0) != 0)
        return false;
    // Splits what follows the head: if that is "12/humidity/config", the address is "12" and the
    // rest "humidity/config".
    const std::size_t slash = topic.find('/', head.size());
    if (slash == std::string::npos)
        return false;
    const std::string address = topic.substr(head.size(), slash - head.size());
    const std::string rest = topic.substr(slash + 1);
    // Only the configs this program writes: another line's root may extend this one's.
    if (address.empty() || address.size() > 3 || address.find_first_not_of("0123456789") != std::string::npos
        || (rest != "temperature/config" && rest != "humidity/config"))
        return false;
    // At most three digits get this far, so the conversion cannot overflow.
    const int a = std::stoi(address);
    // Addresses outside 1 to 247 are left alone, as are those still served. With served empty,
    // every address in the range counts as stale.
    return a >= 1 && a <= 247 && std::find(served.begin(), served.end(), a) == served.end();
}

} // namespace movara::cli::publish
