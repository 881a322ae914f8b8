#include "Gateway.h"

#include "Credentials.h"
#include "OptionFile.h"
#include "Options.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

namespace movara::cli::publish {
namespace {

constexpr int kFinishMs = 5000;

// The most an MQTT password can be: its length is two bytes on the wire.
constexpr std::size_t kMaxPasswordBytes = 65535;

std::string ReadPasswordFile(const std::string& path)
{
    // Enough for the longest first line and its line end.
    const std::string text = ReadOptionFile("--mqtt-password-file", path, kMaxPasswordBytes + 2);
    std::string password = text.substr(0, text.find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.size() > kMaxPasswordBytes)
        throw UsageError("--mqtt-password-file " + path + ": the first line is longer than the 65535 bytes a password may have");
    if (password.empty())
        throw UsageError("--mqtt-password-file " + path + " holds no password on its first line");
    return password;
}

} // namespace

const OptionGroup& MqttOptionGroup()
{
    static const OptionGroup group{
        "Publishing options",
        {
            {"--mqtt", true, "URL", "publish to the broker at mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)"},
            {"--mqtt-topic", true, "PREFIX", "topic prefix (default movara/<site>/<line>, see --site)"},
            {"--mqtt-client-id", true, "ID", "client id (default movara-<site>-<line>)"},
            {"--mqtt-user", true, "USER", "user name for the broker"},
            {"--mqtt-password-file", true, "FILE",
             "the password on the first line of FILE (or in the environment variable MOVARA_MQTT_PASSWORD)"},
            {"--mqtt-password", true, "X", "refused: the process list would show it; use --mqtt-password-file"},
            {"--mqtt-cafile", true, "FILE", "certificate authority for mqtts:// (default the system's)"},
            {"--mqtt-qos", true, "0|1", "quality of service of the readings (default 1)"},
            {"--mqtt-version", true, "5|3.1.1", "MQTT protocol version (default 5; 3.1.1 for old brokers)"},
            {"--mqtt-expiry", true, "S", "MQTT 5: the broker drops a reading not delivered within S seconds"},
            {"--mqtt-queue", true, "N", "readings kept while the broker is away, oldest dropped first (default 1000)"},
            {"--ha-discovery", true, "[PREFIX]", "publish Home Assistant discovery configs (default prefix homeassistant)",
             true},
        }};
    return group;
}

std::optional<GatewayOptions> GatewayOptionsFrom(const ParsedArgs& args, const GatewayIdentity& identity)
{
    if (args.Has("--mqtt-password"))
        throw UsageError("--mqtt-password is not accepted, as every user could read it in the process list; "
                         "use --mqtt-password-file FILE or the environment variable MOVARA_MQTT_PASSWORD");
    const std::string* url = args.Find("--mqtt");
    if (url == nullptr) {
        for (const OptionInfo& o : MqttOptionGroup().options) {
            if (args.Has(o.name))
                throw UsageError(o.name + " needs --mqtt URL");
        }
        return std::nullopt;
    }
    GatewayOptions g;
    BrokerSettings& b = g.broker;
    b.url = ParseBrokerUrl(*url);

    g.topicPrefix = TopicRoot(identity.site, identity.line);
    if (const std::string* t = args.Find("--mqtt-topic")) {
        CheckTopicPrefix("--mqtt-topic", *t);
        g.topicPrefix = *t;
    }
    b.statusTopic = StatusTopic(g.topicPrefix);
    b.servedByTopic = ServedByTopic(g.topicPrefix);

    if (const std::string* t = args.Find("--mqtt-client-id")) {
        if (t->empty() || t->size() > 65535)
            throw UsageError("--mqtt-client-id must not be empty");
        b.clientId = *t;
    } else {
        // The same id on every start, so the broker replaces the session of a gateway that
        // vanished instead of keeping two; and another on every machine and line.
        b.clientId = DefaultClientId(identity.site, identity.line);
    }
    if (const std::string* t = args.Find("--mqtt-user"))
        b.user = *t;
    if (const std::string* t = args.Find("--mqtt-password-file")) {
        b.password = ReadPasswordFile(*t);
        struct stat st {};
        if (::stat(t->c_str(), &st) == 0)
            g.passwordWarning = PasswordFileWarning(*t, st.st_mode);
    } else if (const char* env = std::getenv("MOVARA_MQTT_PASSWORD"); env != nullptr && *env != '\0') {
        b.password = env;
    }
    if (b.password)
        ForbidCoreDumps();
    if (b.password && b.user.empty())
        throw UsageError("a broker password needs --mqtt-user USER");
    if (const std::string* t = args.Find("--mqtt-cafile")) {
        if (!b.url.tls)
            throw UsageError("--mqtt-cafile needs an mqtts:// broker");
        // The library reads it again at every connection; here whether it can be, and whether
        // it holds a certificate at all (a file without one would only be retried for ever with
        // the TLS library's own words).
        constexpr std::size_t kCafileLookMax = 4 << 20;
        if (ReadOptionFile("--mqtt-cafile", *t, kCafileLookMax).find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            throw UsageError("--mqtt-cafile " + *t + " holds no certificate (PEM, -----BEGIN CERTIFICATE-----)");
        b.cafile = *t;
    }
    if (const std::string* t = args.Find("--mqtt-qos")) {
        if (*t != "0" && *t != "1")
            throw UsageError("--mqtt-qos must be 0 or 1, not '" + *t + "'");
        b.qos = *t == "1" ? 1 : 0;
    }
    if (const std::string* t = args.Find("--mqtt-version")) {
        if (*t != "5" && *t != "3.1.1")
            throw UsageError("--mqtt-version must be 5 or 3.1.1, not " + Shown(*t));
        b.protocolLevel = *t == "5" ? 5 : 4;
    }
    if (const std::string* t = args.Find("--mqtt-expiry")) {
        if (b.protocolLevel != 5)
            throw UsageError("--mqtt-expiry needs MQTT 5 (--mqtt-version 5)");
        b.expiryS = static_cast<std::uint32_t>(IntOption("--mqtt-expiry", *t, 1));
    }
    if (const std::string* t = args.Find("--mqtt-queue"))
        b.queueLimit = static_cast<std::size_t>(IntOption("--mqtt-queue", *t, 1));
    if (const std::string* t = args.Find("--ha-discovery")) {
        const std::string prefix = t->empty() ? "homeassistant" : *t;
        CheckTopicPrefix("--ha-discovery", prefix);
        g.discoveryPrefix = prefix;
    }
    return g;
}

Gateway::Gateway(GatewayOptions o, Output& e, line::EventLoop& loop)
    : options(std::move(o)), err(e),
      client(loop, options.broker,
             [&e](const std::string& line) {
                 // The client tells of a broker lost or out of reach, and of its return.
                 e.Write(ErrorLine(line), line.rfind("connected", 0) == 0 ? Severity::Info : Severity::Warning);
             })
{
#ifdef SIGPIPE
    // A broker that closes a TLS connection would otherwise end the process on the next write;
    // every write here and on stdout checks its result instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (options.passwordWarning)
        err.Write(ErrorLine(*options.passwordWarning), Severity::Warning);
}

void Gateway::Start(const std::vector<DiscoveredDevice>& devices)
{
    if (options.discoveryPrefix) {
        std::vector<RetainedMessage> configs;
        for (const DiscoveredDevice& d : devices) {
            for (RetainedMessage& m : DiscoveryConfigs(*options.discoveryPrefix, options.topicPrefix, d))
                configs.push_back(std::move(m));
        }
        client.SetRetained(std::move(configs));
        std::vector<std::uint8_t> served;
        for (const DiscoveredDevice& d : devices)
            served.push_back(d.address);
        client.SetSweep(DiscoveryFilter(*options.discoveryPrefix),
                        [prefix = *options.discoveryPrefix, root = options.topicPrefix, served](const std::string& topic) {
                            return StaleDiscoveryConfig(topic, prefix, root, served);
                        });
    }
    client.Start();
}

void Gateway::Reading(std::uint8_t address, const ReadingRow& row)
{
    client.Publish(StateTopic(options.topicPrefix, address), StatePayload(row));
    // A device that answers with an exception is there; one that times out is not.
    client.SetRetainedOne(AvailabilityTopic(options.topicPrefix, address),
                          row.reading != nullptr || row.exception ? kOnline : kOffline);
}

void Gateway::Finish()
{
    // Said, so a stop that takes a few seconds is not taken for a hang; after a refusal there is
    // nothing to wait for.
    if (const std::uint64_t queued = client.Counts().queued; queued > 0 && !client.Connected() && !client.Refusal())
        err.Write(ErrorLine("waiting up to " + std::to_string(kFinishMs / 1000) + " s for the broker to take "
                            + std::to_string(queued) + " queued readings"),
                  Severity::Info);
    client.Finish(kFinishMs);
}

std::string Gateway::CountsText() const
{
    const PublishCounts c = client.Counts();
    return "published " + std::to_string(c.published) + ", queued " + std::to_string(c.queued) + ", dropped "
           + std::to_string(c.dropped);
}

} // namespace movara::cli::publish
