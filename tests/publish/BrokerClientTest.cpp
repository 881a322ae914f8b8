// The broker client in-process, on the program's event loop, against a real mosquitto.

#include "BrokerClient.h"
#include "MqttHarness.h"

#include <gtest/gtest.h>

#include <set>

namespace movara::cli::publish {
namespace {

using mqtttest::Broker;
using mqtttest::BrokerOptions;
using mqtttest::Received;
using mqtttest::RetainedNow;
using mqtttest::Subscriber;

// Runs the event loop until pred holds or the time is up.
bool Spin(line::EventLoop& loop, const std::function<bool()>& pred, int timeoutMs = 10000)
{
    // False means the time ran out with pred still unmet. A pred that stays false turns this into
    // a fixed wait during which the client keeps working.
    return loop.RunUntil(pred, line::EventLoop::Clock::now() + std::chrono::milliseconds(timeoutMs));
}

// Plain TCP without a login; tests change single fields before they create the client. The status
// topic lies under "t/", so a subscriber to "t/#" sees it together with the readings.
BrokerSettings SettingsFor(const Broker& broker, int qos = 1)
{
    BrokerSettings s;
    s.url = {false, "127.0.0.1", broker.Port()};
    s.clientId = "movara-test-gateway";
    s.qos = qos;
    s.statusTopic = "t/status";
    return s;
}

// Order of arrival is kept, so comparing the result checks order, loss and duplicates at once.
std::vector<std::string> Payloads(const std::vector<Received>& messages)
{
    std::vector<std::string> out;
    for (const Received& r : messages)
        out.push_back(r.payload);
    return out;
}

// Both ends are included: Numbers(26, 35) gives ten texts.
std::vector<std::string> Numbers(int first, int last)
{
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(std::to_string(i));
    return out;
}

// The broker hands out retained messages in no particular order.
std::set<std::string> RetainedTexts(int port, const std::string& filter)
{
    std::set<std::string> out;
    for (const Received& r : RetainedNow(port, filter))
        out.insert(r.topic + "=" + r.payload);
    return out;
}

// Collects the client's messages. The sink holds a pointer to this object, so it must stay in
// place and outlive the client; the tests declare it first, which destroys it last.
struct Notes {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> Sink()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

class QosLevels : public ::testing::TestWithParam<int> {};

TEST_P(QosLevels, ReadingsInOrderOnlineAtConnectOfflineAtFinish)
{
    line::EventLoop loop;
    Broker broker;
    Subscriber sub(broker.Port(), "t/#");
    BrokerClient client(loop, SettingsFor(broker, GetParam()), [](const std::string&) {});
    // Given before Start, so that the retained text is there for the first connection.
    client.SetRetained({{"t/config", "{\"a\":1}"}});
    client.Start();
    for (int i = 1; i <= 50; ++i)
        client.Publish("t/1/state", std::to_string(i));
    ASSERT_TRUE(Spin(loop, [&] { return client.Counts().published == 50; }));
    // 50 readings, the retained config and "online" make 52 messages.
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 52; }));
    EXPECT_EQ(Payloads(sub.OnTopic("t/1/state")), Numbers(1, 50));
    EXPECT_EQ(Payloads(sub.OnTopic("t/status")), std::vector<std::string>{"online"});

    // After this call the retained status must be "offline", and the counts are final.
    client.Finish(2000);
    const PublishCounts c = client.Counts();
    // Only readings are counted: the config and the two status messages leave the number at 50.
    EXPECT_EQ(c.published, 50u);
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.dropped, 0u);
    // The readings themselves are not retained, or the last of them would show up in this set.
    EXPECT_EQ(RetainedTexts(broker.Port(), "t/#"),
              (std::set<std::string>{"t/config={\"a\":1}", "t/status=offline"}));
}

INSTANTIATE_TEST_SUITE_P(Qos, QosLevels, ::testing::Values(0, 1),
                         [](const auto& i) { return "Qos" + std::to_string(i.param); });

TEST(BrokerClient, RefusedLoginEndsWithTheBrokersReason)
{
    line::EventLoop loop;
    Broker broker(BrokerOptions{{{"gateway", "right horse"}}});
    // Each protocol says it in its own words: MQTT 5's reason code, 3.1.1's return code.
    for (const int level : {5, 4}) {
        // An empty entry means that no password is set at all, so a login by user name alone is
        // covered too.
        for (const char* password : {"wrong", ""}) {
            BrokerSettings s = SettingsFor(broker);
            s.user = "gateway";
            s.protocolLevel = level;
            if (*password)
                s.password = password;
            BrokerClient client(loop, s, [](const std::string&) {});
            std::string reason;
            // The reason is fetched inside the callback, which shows that Refusal() is already
            // filled when the callback runs.
            client.OnRefused([&] { reason = *client.Refusal(); });
            client.Start();
            ASSERT_TRUE(Spin(loop, [&] { return !reason.empty(); })) << password;
            EXPECT_EQ(reason, level == 5 ? "Not authorized" : "Connection Refused: not authorised.");
            EXPECT_EQ(client.Refusal(), reason);
        }
    }
    // The same broker accepts the right password, so the refusals above came from the login and
    // not from the broker's setup.
    BrokerSettings s = SettingsFor(broker);
    s.user = "gateway";
    s.password = "right horse";
    BrokerClient client(loop, s, [](const std::string&) {});
    client.Start();
    client.Publish("t/1/state", "1");
    EXPECT_TRUE(Spin(loop, [&] { return client.Counts().published == 1; }));
    EXPECT_FALSE(client.Refusal());
}

TEST(BrokerClient, UnreachableAtStartIsRetriedAndWhatWaitedArrives)
{
    line::EventLoop loop;
    Broker broker;
    Subscriber sub(broker.Port(), "t/1/state");
    // Stopped only after the subscriber has joined, so that its subscription exists before the
    // readings come. The port stays the same for the later start.
    broker.Stop();
    Notes notes;
    BrokerClient client(loop, SettingsFor(broker), notes.Sink());
    client.Start();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
    ASSERT_TRUE(Spin(loop, [&] { return !notes.lines.empty(); }));
    EXPECT_EQ(notes.lines[0], "cannot reach the broker " + url + ": Connection refused; retrying in 1 s");
    for (int i = 1; i <= 5; ++i)
        client.Publish("t/1/state", std::to_string(i));
    // Publishing without a connection is accepted and only fills the queue.
    EXPECT_EQ(client.Counts().queued, 5u);
    ASSERT_TRUE(Spin(loop, [&] { return notes.lines.size() >= 2; }, 3000)); // the second attempt, after 1 s
    // The wait grows from 1 s to 2 s after the second failure. The broker comes back during that
    // second wait, and the limit of 8 s below leaves room for it.
    EXPECT_EQ(notes.lines[1], "cannot reach the broker " + url + ": Connection refused; retrying in 2 s");
    broker.Start();
    ASSERT_TRUE(Spin(loop, [&] { return client.Counts().published == 5; }, 8000));
    EXPECT_EQ(notes.lines.back(), "connected to the broker " + url);
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 5; }));
    EXPECT_EQ(Payloads(sub.Messages()), Numbers(1, 5));
}

TEST(BrokerClient, BrokerAwayFillsTheBoundedQueueAndItDrainsInOrder)
{
    line::EventLoop loop;
    Broker broker;
    Subscriber sub(broker.Port(), "t/1/state");
    BrokerSettings s = SettingsFor(broker);
    // Small enough that the 30 readings taken during the outage overflow it.
    s.queueLimit = 10;
    Notes notes;
    BrokerClient client(loop, s, notes.Sink());
    client.Start();
    for (int i = 1; i <= 5; ++i)
        client.Publish("t/1/state", std::to_string(i));
    ASSERT_TRUE(Spin(loop, [&] { return client.Counts().published == 5; }));
    // The subscriber's own acknowledgements must reach the broker first, or the broker hands
    // it the last messages again after the restart.
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() == 5; }));
    sub.WaitQuiet();

    broker.Stop();
    // The client has to notice the loss first; readings given before that might be sent into the
    // dying connection.
    ASSERT_TRUE(Spin(loop, [&] { return !client.Connected(); }));
    // This is the first message of the run: a connection made at the first attempt is not
    // reported, while one made after failures is.
    EXPECT_EQ(notes.lines.at(0), "lost the broker mqtt://127.0.0.1:" + std::to_string(broker.Port())
                                     + ": connection closed; retrying in 1 s");
    // Readings 6 to 35 are 30 for a queue of 10. The oldest give way, so 6 to 25 are dropped and
    // 26 to 35 stay.
    for (int i = 6; i <= 35; ++i)
        client.Publish("t/1/state", std::to_string(i));
    EXPECT_EQ(client.Counts().queued, 10u);
    EXPECT_EQ(client.Counts().dropped, 20u);

    broker.Start();
    // Five from before the outage and ten from the queue.
    ASSERT_TRUE(Spin(loop, [&] { return client.Counts().published == 15; }, 8000));
    std::vector<std::string> expected = Numbers(1, 5);
    for (const std::string& n : Numbers(26, 35))
        expected.push_back(n);
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 15; }));
    Spin(loop, [] { return false; }, 300); // anything sent twice would come now
    EXPECT_EQ(Payloads(sub.Messages()), expected);
    const PublishCounts c = client.Counts();
    EXPECT_EQ(c.published, 15u);
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.dropped, 20u);
}

TEST(BrokerClient, TlsWithTheBrokersCertificateAndNotWithout)
{
    line::EventLoop loop;
    // No logins, TLS on. The broker's certificate is self-signed, so it also serves as its own
    // authority file.
    Broker broker(BrokerOptions{{}, true});
    Subscriber sub(broker.Port(), "t/1/state", broker.CaFile());
    BrokerSettings s = SettingsFor(broker);
    s.url.tls = true;
    s.cafile = broker.CaFile();
    BrokerClient client(loop, s, [](const std::string&) {});
    client.Start();
    client.Publish("t/1/state", "secret reading");
    ASSERT_TRUE(Spin(loop, [&] { return client.Counts().published == 1; }));
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() == 1; }));
    EXPECT_EQ(sub.Messages()[0].payload, "secret reading");

    // The system's certificates do not vouch for a self-signed one.
    s.cafile.clear();
    Notes notes;
    BrokerClient untrusting(loop, s, notes.Sink());
    untrusting.Start();
    ASSERT_TRUE(Spin(loop, [&] { return !notes.lines.empty(); }));
    // Searched for and not compared whole, as the line also holds other text around the reason.
    EXPECT_NE(notes.lines[0].find("the broker's certificate is not signed by a certificate authority this system trusts"),
              std::string::npos)
        << notes.lines[0];
    EXPECT_EQ(untrusting.Counts().published, 0u);
}

} // namespace
} // namespace movara::cli::publish

