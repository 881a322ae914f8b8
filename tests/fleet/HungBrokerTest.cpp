// A broker that hangs (stopped, its socket still open) is named for what it is, and the client
// comes back once it answers again. In-process, with a short keep-alive.

#include "BrokerClient.h"
#include "EventLoop.h"
#include "MqttHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace movara;
using namespace movara::cli::publish;

// Halts a real broker process with SIGSTOP and wakes it with SIGCONT while a client in the test's
// own process runs on the event loop. Each phase is a RunUntil with a deadline, and the client's
// messages are gathered in notes for the checks. One test loses an established connection, the
// other goes on until several attempts to reconnect have failed.
TEST(HungBroker, NoAnswerWithinTheKeepAliveThenBackAgain)
{
    line::EventLoop loop;
    mqtttest::Broker broker;
    BrokerSettings s;
    s.url = {false, "127.0.0.1", broker.Port()};
    s.clientId = "movara-hung-test";
    s.statusTopic = "t/status";
    s.keepaliveS = 5; // the least libmosquitto takes
    std::vector<std::string> notes;
    BrokerClient client(loop, s, [&](const std::string& line) { notes.push_back(line); });
    client.Start();
    ASSERT_TRUE(loop.RunUntil([&] { return client.Connected(); }, line::EventLoop::Clock::now() + std::chrono::seconds(10)))
        << (notes.empty() ? std::string("no note; library: ") + client.LibraryError() : notes.front());
    ::kill(broker.Pid(), SIGSTOP);
    // A stopped process keeps its sockets and the kernel still acknowledges data for it, so TCP
    // reports no error and only the missing answer to a keep-alive shows the loss. 20 s leaves
    // room for that at a keep-alive of 5 s.
    const bool lost = loop.RunUntil([&] { return !client.Connected(); },
                                    line::EventLoop::Clock::now() + std::chrono::seconds(20));
    ::kill(broker.Pid(), SIGCONT);
    // Checked only after SIGCONT, because a failed ASSERT returns at once and would leave the
    // broker stopped.
    ASSERT_TRUE(lost);
    ASSERT_FALSE(notes.empty());
    // The loss is the first note of all, so the first connection went without one; the return,
    // checked below, does leave a note.
    EXPECT_NE(notes.front().find("lost the broker mqtt://127.0.0.1:" + std::to_string(broker.Port())
                                 + ": no answer within the keep-alive of 5 s; retrying in 1 s"),
              std::string::npos)
        << notes.front();
    EXPECT_TRUE(loop.RunUntil([&] { return client.Connected(); }, line::EventLoop::Clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(notes.back().rfind("connected to the broker", 0), 0u) << notes.back();
    client.Finish(2000);
}

TEST(HungBroker, ConnectsAsSoonAsItAnswersNotAfterTheBackOff)
{
    line::EventLoop loop;
    mqtttest::Broker broker;
    BrokerSettings s;
    s.url = {false, "127.0.0.1", broker.Port()};
    s.clientId = "movara-hung-back-test";
    s.statusTopic = "t/status";
    s.keepaliveS = 5;
    // An attempt that gets no answer ends after 1 s, so the back-off can grow to 4 s within the 30
    // s allowed below.
    s.connectDeadlineS = 1;
    std::vector<std::string> notes;
    BrokerClient client(loop, s, [&](const std::string& line) { notes.push_back(line); });
    client.Start();
    ASSERT_TRUE(loop.RunUntil([&] { return client.Connected(); }, line::EventLoop::Clock::now() + std::chrono::seconds(10)));
    ::kill(broker.Pid(), SIGSTOP);
    // Lost, then attempts the stopped broker accepts and never answers, until the back-off is 4 s.
    const bool backedOff = loop.RunUntil(
        [&] { return !notes.empty() && notes.back().find("no answer within 1 s; retrying in 4 s") != std::string::npos; },
        line::EventLoop::Clock::now() + std::chrono::seconds(30));
    ::kill(broker.Pid(), SIGCONT);
    ASSERT_TRUE(backedOff) << (notes.empty() ? std::string("no note") : notes.back());
    // The note about the 4 s wait has only just come, so nearly all of it lies ahead. A client
    // that slept through it could not be connected within the 2 s demanded below.
    const auto resumed = line::EventLoop::Clock::now();
    ASSERT_TRUE(loop.RunUntil([&] { return client.Connected(); }, resumed + std::chrono::seconds(10)));
    EXPECT_LT(line::EventLoop::Clock::now() - resumed, std::chrono::seconds(2)) << "it sat out the back-off";
    EXPECT_EQ(notes.back().rfind("connected to the broker", 0), 0u) << notes.back();
    client.Finish(2000);
}
