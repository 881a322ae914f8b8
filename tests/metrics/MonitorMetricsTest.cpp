// monitor --metrics as a whole: movara-cli against movara-sim on a pseudo-terminal, publishing
// to a real mosquitto too, scraped by Debian's Prometheus on loopback with a configuration
// written here; the values are then asked of Prometheus's HTTP API, as a dashboard asks them.

#include "HttpClient.h"
#include "Identity.h"
#include "MqttHarness.h"
#include "Process.h"
#include "Programs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using movara::test::Child;
using movara::cli::test::Cli;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using movara::test::TempDir;
using namespace movara::cli::metrics::test;
using namespace std::chrono_literals;

// Asks every 100 ms until the condition holds or the limit has passed. The condition is tried at
// least once, and the time is looked at only between tries, so a slow one can overrun the limit.
// The steady clock keeps a change of the system's time out of it.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Percent-encodes all but the characters a URL may carry unescaped, so that the braces, quotes and
// blanks of a query don't break the request line: '{' becomes "%7B".
std::string UrlEncoded(const std::string& text)
{
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a sign-extended byte would
    // print more than two digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the closing NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The value of a sample in an exposition: "name{labels} VALUE" for the line that starts so.
std::string SampleValue(const std::string& exposition, const std::string& head)
{
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        // The blank after the head makes the match end there: "movara_up" alone doesn't match a
        // line that goes on with labels or a longer name.
        if (line.rfind(head + " ", 0) == 0)
            return line.substr(head.size() + 1);
    }
    // Empty stands for a sample that isn't there, which the tests use to check that a value is
    // absent.
    return {};
}

// Follows one reading through the whole chain: simulator, gateway, its endpoint, Prometheus and
// the dashboard's queries. Each stage waits until the one before has delivered, and the flood
// comes last, with everything running.
TEST(Prometheus, ScrapesTheGatewayAndFindsTheSimulatorsReadings)
{
    SimProcess sim({MOVARA_SIM_PATH, "--address", "1,2", "--silent-address", "2", "--temperature", "21.5",
                    "--humidity", "40.0"});
    // The gateway takes its port from the command line, so it has to be known before the start.
    const int metricsPort = FreePort();
    movara::mqtttest::Broker broker;
    Child gateway(Cli({"monitor", "--port", sim.Port(), "--address", "1,2", "--interval", "0.2", "--timeout", "100",
                       "--quiet", "--metrics", "127.0.0.1:" + std::to_string(metricsPort), "--mqtt",
                       "mqtt://127.0.0.1:" + std::to_string(broker.Port())}));
    // No --site is given, so the label is the default name, worked out here for whichever machine
    // runs the test.
    const std::string site = movara::cli::publish::DefaultSiteName(movara::cli::publish::HostName(),
                                                                   movara::cli::publish::ReadMachineId());
    // The last part of the device's path: "/dev/pts/3" gives "3". Without a slash npos + 1 is 0
    // and the whole name stays.
    const std::string line = sim.Port().substr(sim.Port().rfind('/') + 1);
    // SampleValue compares text, so the labels must stand in the order in which the gateway writes
    // them.
    const std::string one = "{site=\"" + site + "\",line=\"" + line + "\",address=\"1\"}";
    const std::string two = "{site=\"" + site + "\",line=\"" + line + "\",address=\"2\"}";

    // The endpoint itself: the reading of 1, and nothing but up 0 from the silent 2.
    std::string exposition;
    // Waits for both addresses, as they are polled at different moments. The text after
    // ASSERT_TRUE is evaluated only on failure, so Finish doesn't touch a gateway that works.
    ASSERT_TRUE(Eventually([&] {
        exposition = Get(metricsPort, "/metrics");
        return SampleValue(exposition, "movara_up" + two) == "0" && !SampleValue(exposition, "movara_up" + one).empty();
    })) << exposition << gateway.Finish().err;
    EXPECT_EQ(SampleValue(exposition, "movara_temperature_celsius" + one), "21.5");
    // The simulator's 40.0 percent appears as a ratio.
    EXPECT_EQ(SampleValue(exposition, "movara_relative_humidity_ratio" + one), "0.4");
    EXPECT_EQ(SampleValue(exposition, "movara_up" + one), "1");
    EXPECT_EQ(SampleValue(exposition, "movara_temperature_celsius" + two), "");
    const std::string lineLabels = "{site=\"" + site + "\",line=\"" + line + "\"}";
    EXPECT_TRUE(Eventually([&] {
        // The "0" in front makes a missing sample 0, where stoll would throw on an empty string;
        // it leaves a number unchanged, as "012" is read as decimal 12.
        return std::stoll("0" + SampleValue(Get(metricsPort, "/metrics"), "movara_mqtt_published_readings_total" + lineLabels)) > 0;
    }));

    TempDir dir("prometheus");
    const int prometheusPort = FreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Prometheus reads it. Scraping each second keeps the waits below short.
    std::ofstream(dir.Path("prometheus.yml")) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                  "scrape_configs:\n  - job_name: movara\n    static_configs:\n"
                                                  "      - targets: ['127.0.0.1:"
                                                << metricsPort << "']\n";
    Child prometheus({"/usr/bin/prometheus", "--config.file=" + dir.Path("prometheus.yml"),
                      "--storage.tsdb.path=" + dir.Path("data"), "--log.level=warn",
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)});
    const auto query = [&](const std::string& expr) {
        return Get(prometheusPort, "/api/v1/query?query=" + UrlEncoded(expr));
    };
    std::string answer;
    ASSERT_TRUE(Eventually([&] {
        answer = query("movara_temperature_celsius{address=\"1\"}");
        // The API gives sample values as JSON strings, hence the quotes in the searched text.
        return answer.find("\"21.5\"") != std::string::npos;
    })) << answer << prometheus.Finish().err;
    EXPECT_NE(answer.find("\"site\":\"" + site + "\""), std::string::npos) << answer;
    // A sample is a pair of time and value, so the bracket pins the 0 to the value's place.
    EXPECT_NE(query("movara_up{address=\"2\"}").find("\"0\"]"), std::string::npos);
    EXPECT_NE(query("movara_relative_humidity_ratio{address=\"1\"}").find("\"0.4\""), std::string::npos);
    // An empty result is a query that ran and found no series, unlike the empty string that Get
    // returns on an error.
    EXPECT_NE(query("movara_temperature_celsius{address=\"2\"}").find("\"result\":[]"), std::string::npos);

    // Every query of the shipped dashboard runs, on these metrics alone.
    std::ifstream file(MOVARA_DASHBOARD);
    const std::string dashboard((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Takes a JSON string up to its closing quote; a backslash is taken together with the
    // character after it, so an escaped quote inside the expression doesn't end it.
    static const std::regex exprs("\"expr\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    int panels = 0;
    for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), exprs), end; it != end; ++it, ++panels) {
        // Undoes the JSON escaping of quotes: {site=~\"$site\"} in the file becomes
        // {site=~"$site"}, and the next step makes that {site=~".*"}, since the dashboard's
        // variables mean nothing to Prometheus.
        std::string expr = std::regex_replace((*it)[1].str(), std::regex("\\\\\""), "\"");
        expr = std::regex_replace(expr, std::regex("\\$(site|line)"), ".*");
        const std::string result = query(expr);
        EXPECT_NE(result.find("\"status\":\"success\""), std::string::npos) << expr << "\n" << result;
        // Walks the metric names by cutting expr down to what follows each match. That uses expr
        // up, so the query has to run before this loop, and the match is read before expr is
        // replaced, as it points into it.
        for (std::smatch m; std::regex_search(expr, m, std::regex("\\b(movara_[a-z_]+)"));
             expr = m.suffix().str())
            EXPECT_NE(exposition.find(m[1].str()), std::string::npos) << m[1] << " is not a metric of the gateway";
    }
    // Without this count a file that can't be read, or a pattern that matches nothing, would pass
    // with no query tried.
    EXPECT_EQ(panels, 8);

    // A slow client, a thousand idle connections and garbage: the line goes on being read, and
    // Prometheus goes on scraping.
    ASSERT_TRUE(RaiseFileLimit(1200));
    const int slow = Connect(metricsPort);
    SendAll(slow, "GET /metrics HTTP/1.1\r\n");
    std::vector<int> flood;
    for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(metricsPort);
        if (fd < 0)
            break;
        // Every fourth connection, 250 in all, sends garbage; the others stay idle.
        if (i % 4 == 0)
            SendAll(fd, "\x16\x03\x01 garbage\r\n\r\n");
        flood.push_back(fd);
    }
    // Not an ASSERT, so the test goes on to close the sockets it has opened.
    EXPECT_EQ(flood.size(), 1000u);
    const auto requestsNow = [&] {
        return std::stoll("0" + SampleValue(Get(metricsPort, "/metrics"), "movara_requests_total" + one));
    };
    const long long before = requestsNow();
    // Ten more requests to address 1 show that the line is still polled while the flood is open;
    // each look is also a scrape that must get through.
    EXPECT_TRUE(Eventually([&] { return requestsNow() >= before + 10; }, 20s));
    for (int fd : flood)
        ::close(fd);
    ::close(slow);
    // up is Prometheus's own series for a target: 1 when its latest scrape succeeded.
    EXPECT_NE(query("up{job=\"movara\"}").find("\"1\"]"), std::string::npos);

    gateway.Signal(SIGTERM);
    const ProcessResult r = gateway.Finish();
    // With --quiet the readings stay off standard output; the endpoint's address and the closing
    // summary go to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("movara-cli: serving metrics at http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("summary: "), std::string::npos);
}

TEST(MonitorOptions, MetricsPortInUseRefusedAndQuietPrintsNoReadings)
{
    SimProcess sim({MOVARA_SIM_PATH});
    // Held open and listening while the program runs, so its own attempt on the same port has to
    // fail.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string port = std::to_string(ntohs(a.sin_port));
    ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "1", "--metrics", "127.0.0.1:" + port}));
    ::close(held);
    // A port that can't be had is status 4, apart from the 2 for wrong options below, and it stops
    // the program before any reading is printed.
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "movara-cli: cannot serve metrics on 127.0.0.1:" + port + ": Address already in use\n");

    // Each set is wrong for one reason, the rest of it being valid: "--site x" is refused because
    // no option that uses a site comes with it. --count 1 ends the run should a set be accepted by
    // mistake.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--metrics", "9100x"}, {"--metrics", ":9100"}, {"--site", "a/b", "--metrics", "0"}, {"--site", "x"},
             {"--devices", "/nonexistent", "--metrics", "0"}}) {
        std::vector<std::string> args{"monitor", "--port", sim.Port(), "--count", "1"};
        args.insert(args.end(), bad.begin(), bad.end());
        r = RunProcess(Cli(args));
        EXPECT_EQ(r.exitStatus, 2) << bad[0] << " " << bad[1] << r.err;
        EXPECT_EQ(r.out, "");
    }

    r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "2", "--interval", "0", "--quiet"}));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    // rfind at position 0 requires the summary to be the very first output on standard error.
    EXPECT_EQ(r.err.rfind("summary: requests 2, replies 2,", 0), 0u) << r.err;
}

} // namespace
