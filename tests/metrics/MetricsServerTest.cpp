// The metrics server on real loopback sockets, driven by the program's event loop on a thread
// of its own; the test's thread plays the clients: scrapers, slow ones, floods and garbage.

#include "EventLoop.h"
#include "HttpClient.h"
#include "MetricsServer.h"
#include "Options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace movara::cli::metrics;
using namespace std::chrono_literals;
using namespace movara::cli::metrics::test;

namespace {

// Runs a loop until stopped, so that the test's thread can be the clients with plain blocking
// sockets.
class LoopThread {
public:
    // Each round gets a deadline 20 ms ahead, so the stop flag is looked at again soon even when
    // no socket has anything to do; an unbounded wait could leave Stop joining forever.
    explicit LoopThread(movara::line::EventLoop& loop)
        : thread([this, &loop] {
              while (!stop)
                  loop.RunOnce(movara::line::EventLoop::Clock::now() + 20ms);
          })
    {
    }
    ~LoopThread() { Stop(); }
    // May be called again, as the destructor does after a test's own call: joinable() is false
    // after the first join. Once it returns, the loop no longer runs and the test's thread can
    // read the server's state without a race.
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

private:
    // Declared before the thread, which reads it at once: members are initialised in this order.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Without a line break find gives npos and the whole text comes back, so "connect failed" from Ask
// shows up in the failure message.
std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A server with its loop, already listening and running. The order of the members matters: the
// server refers to the loop and is destroyed before it, and the thread that drives both is
// declared last, so it goes first.
struct Served {
    // The renderer returns a different short body for each format, so a test sees from the body
    // which one was chosen, and counts its calls. The count is atomic because the loop's thread
    // raises it while the test's thread may read it.
    explicit Served(ServerLimits limits = {})
        : server(loop, [this](ExpositionFormat f) {
              ++scrapes;
              return std::string(f == ExpositionFormat::OpenMetrics ? "om 1\n# EOF\n" : "text 1\n");
          }, limits)
    {
        std::string reason;
        // Port 0 lets the system choose, so tests don't collide. Listening comes before the thread
        // starts, so Port() is settled when the constructor returns. EXPECT is used because ASSERT
        // returns from the function, which a constructor doesn't allow.
        EXPECT_TRUE(server.Listen({"127.0.0.1", 0}, &reason)) << reason;
        thread = std::make_unique<LoopThread>(loop);
    }
    ~Served() { thread->Stop(); }
    movara::line::EventLoop loop;
    std::atomic<int> scrapes{0};
    MetricsServer server;
    std::unique_ptr<LoopThread> thread;
};

TEST(MetricsServerTest, AnswersEachKindOfRequest)
{
    Served s;
    const int port = s.server.Port();
    const std::string text = Ask(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusLine(text), "HTTP/1.1 200 OK");
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    // 7 is the length of "text 1\n", and the 11 below that of "om 1\n# EOF\n": the response has to
    // end with exactly the rendered body.
    EXPECT_EQ(text.substr(text.size() - 7), "text 1\n");
    const std::string om = Ask(port, "GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text\r\n\r\n");
    EXPECT_NE(om.find("application/openmetrics-text; version=1.0.0"), std::string::npos);
    EXPECT_EQ(om.substr(om.size() - 11), "om 1\n# EOF\n");
    const std::string head = Ask(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(StatusLine(Ask(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(Ask(port, "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")),
              "HTTP/1.1 405 Method Not Allowed");
    // The length 7 is given because the bytes hold a NUL.
    EXPECT_EQ(StatusLine(Ask(port, std::string("\x16\x03\x01\x02\x00\r\n", 7))), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(StatusLine(Ask(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'))),
              "HTTP/1.1 431 Request Header Fields Too Large");

    // A request in pieces, as a slow network delivers it.
    const int fd = Connect(port);
    ASSERT_TRUE(SendAll(fd, "GET /met"));
    // The pauses give the loop time to read each piece by itself; sent at once, they could arrive
    // as one.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(SendAll(fd, "rics HTTP/1.1\r\n"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(SendAll(fd, "\r\n"));
    EXPECT_EQ(StatusLine(ReadToEnd(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
    // Stopped before the counts are read, as the loop's thread changes them.
    s.thread->Stop();
    EXPECT_EQ(s.scrapes, 4); // the HEAD renders too: its length is the GET's
    EXPECT_EQ(s.server.Counts().served, 4u);
    // The 404, 405, 400 and 431 from above.
    EXPECT_EQ(s.server.Counts().refused, 4u);
}

TEST(MetricsServerTest, SlowClientIsClosedAtItsDeadlineAndHoldsNobodyUp)
{
    ServerLimits limits;
    // Far below the 10 s receive limit of the client's socket, so the server is the one that gives
    // up first.
    limits.clientTimeout = 300ms;
    Served s(limits);
    const int slow = Connect(s.server.Port());
    ASSERT_TRUE(SendAll(slow, "GET /metrics HTTP/1.1\r\n")); // and never the end
    EXPECT_EQ(StatusLine(Ask(s.server.Port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    // The client's own limit would give an empty string too; the timedOut count below shows that
    // the server closed it.
    EXPECT_EQ(ReadToEnd(slow), ""); // closed without an answer
    ::close(slow);
    s.thread->Stop();
    EXPECT_EQ(s.server.Counts().timedOut, 1u);
}

TEST(MetricsServerTest, ThousandIdleConnectionsAndGarbageLeaveScrapesServed)
{
    ASSERT_TRUE(RaiseFileLimit(2200)); // both ends of every connection are in this process
    ServerLimits limits;
    // A small bound against 1000 clients, so the server can't simply keep them all.
    limits.maxConnections = 16;
    Served s(limits);
    const int port = s.server.Port();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        // Every fifth client, 200 in all, sends garbage; the other 800 stay silent.
        if (i % 5 == 0)
            ASSERT_TRUE(SendAll(fd, "\x01\x02garbage\r\n"));
        idle.push_back(fd);
    }
    // The clients' ends are all still open here, so each scrape has to get through beside them.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(StatusLine(Ask(port, "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK") << "scrape " << i;
    for (int fd : idle)
        ::close(fd);
    s.thread->Stop();
    EXPECT_LE(s.server.Connections(), limits.maxConnections);
    // Only the 20 scrapes count as served, none of the garbage.
    EXPECT_EQ(s.server.Counts().served, 20u);
}

struct ListenCase {
    const char* name;
    const char* text;
    const char* host; // nullptr: refused
    int port;
};

class ListenAddresses : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddresses, ParseOrRefuseNamingTheOption)
{
    const ListenCase& c = GetParam();
    // A refusal is a UsageError whose text starts with the option's name, so the user sees which
    // argument was wrong. Another type of exception would not be caught here and fails the test as
    // well.
    if (c.host == nullptr) {
        try {
            ParseListenAddress("--metrics", c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const movara::cli::UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--metrics", 0), 0u) << e.what();
        }
        return;
    }
    const ListenAddress a = ParseListenAddress("--metrics", c.text);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
}

// A bare number means loopback, and port 0 is valid. An IPv6 host needs brackets, which are taken
// off the result: "[::1]:9100" gives "::1", while "::1:9100" is refused because its last colon
// could belong to the address. 65536 is one above the largest port.
INSTANTIATE_TEST_SUITE_P(Texts, ListenAddresses,
                         ::testing::Values(ListenCase{"PortOnly", "9100", "127.0.0.1", 9100},
                                           ListenCase{"HostAndPort", "0.0.0.0:9100", "0.0.0.0", 9100},
                                           ListenCase{"Name", "localhost:80", "localhost", 80},
                                           ListenCase{"Ipv6", "[::1]:9100", "::1", 9100},
                                           ListenCase{"ChosenBySystem", "0", "127.0.0.1", 0},
                                           ListenCase{"Empty", "", nullptr, 0},
                                           ListenCase{"NoHostBeforeColon", ":9100", nullptr, 0},
                                           ListenCase{"Ipv6WithoutBrackets", "::1:9100", nullptr, 0},
                                           ListenCase{"PortTooLarge", "65536", nullptr, 0},
                                           ListenCase{"PortNotNumber", "host:http", nullptr, 0},
                                           ListenCase{"Negative", "-1", nullptr, 0},
                                           ListenCase{"UnclosedBracket", "[::1:9100", nullptr, 0},
                                           ListenCase{"NoPortAfterBracket", "[::1]", nullptr, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

// The second server's loop never runs: Listen itself has to report the failure, with the system's
// text alone and no address in front.
TEST(MetricsServerTest, PortInUseIsNamed)
{
    Served first;
    movara::line::EventLoop loop;
    MetricsServer second(loop, [](ExpositionFormat) { return std::string(); });
    std::string reason;
    EXPECT_FALSE(second.Listen({"127.0.0.1", first.server.Port()}, &reason));
    EXPECT_EQ(reason, "Address already in use");
}

} // namespace
