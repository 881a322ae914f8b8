// How a gateway ends, as a whole process against movara-sim and a real mosquitto: never a
// failure reported as success, always the summary, and no promise of a retry that never comes.

#include "MqttHarness.h"
#include "Process.h"
#include "Programs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using movara::mqtttest::Broker;
using movara::mqtttest::BrokerOptions;
using movara::mqtttest::Shell;
using movara::cli::test::Cli;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;

// Runs the command-line program as a child process beside a simulated sensor line, with a real
// broker or with a port that refuses connections. It is judged by its exit status, its stderr and
// what the broker logged or delivered. The statuses expected are 0 when the readings were
// published, 2 for a usage error, 4 for a refused login and 6 when readings were left unpublished.
// Each run that gets as far as measuring has a --count, so it ends by itself and RunProcess can
// return.
std::string Url(int port) { return "mqtt://127.0.0.1:" + std::to_string(port); }

// A port that refuses every connection and that no other test can take meanwhile: bound, never
// listened on.
struct ClosedPort {
    ClosedPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // The port field stays 0, which lets the kernel pick a free port; getsockname then reads
        // back which one it picked.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        // The address holds the port in network byte order, so it is converted before it goes into
        // a URL.
        port = ntohs(a.sin_port);
    }
    // Closing gives the port back to the system, so the object has to outlive the process that is
    // meant to be refused.
    ~ClosedPort() { ::close(fd); }
    int fd;
    int port = 0;
};

TEST(GatewayEnd, BrokerNeverReachedFailsAFiniteRunAndNamesTheCounts)
{
    const ClosedPort closed;
    const int port = closed.port;
    SimProcess sim({MOVARA_SIM_PATH});
    // Two readings without a pause between them, and no broker to take them: both are still in the
    // queue at the end, hence 2 queued and 0 dropped.
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "2", "--interval", "0",
                                            "--quiet", "--mqtt", Url(port)}));
    EXPECT_EQ(r.exitStatus, 6) << r.err;
    EXPECT_NE(r.err.find("movara-cli: 2 readings were never published (2 queued, 0 dropped)\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", published 0, queued 2, dropped 0\n"), std::string::npos) << r.err;
    // The retries of the end are said once, and none is promised beyond them.
    EXPECT_EQ(std::regex_search(r.err, std::regex("retrying in [2-9]")), false) << r.err;
    EXPECT_NE(r.err.find("trying again for up to "), std::string::npos) << r.err;
}

TEST(GatewayEnd, RefusalDuringTheLastWaitExits4WithTheSummary)
{
    // The broker knows gw by the password "right" while the file below says "wrong", so the
    // refusal comes from the broker itself and not from a check in the client.
    Broker broker(BrokerOptions{{{"gw", "right"}}});
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string wrong = broker.Dir() + "/wrong";
    std::ofstream(wrong) << "wrong\n";
    ::chmod(wrong.c_str(), 0600);
    // One reading ends the run at once, so the refusal often comes while the end waits for the
    // queue: every run must still exit 4.
    for (int run = 0; run < 5; ++run) {
        const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "1", "--quiet", "--mqtt",
                                                Url(broker.Port()), "--mqtt-user", "gw", "--mqtt-password-file", wrong}));
        EXPECT_EQ(r.exitStatus, 4) << "run " << run << ": " << r.err;
        EXPECT_NE(r.err.find("refused the login"), std::string::npos) << r.err;
        // The newline in front requires the summary to start a line of its own, after the message
        // about the login.
        EXPECT_NE(r.err.find("\nsummary: requests "), std::string::npos) << r.err;
    }
}

TEST(GatewayEnd, PasswordFileOthersCanReadIsWarnedOf)
{
    Broker broker(BrokerOptions{{{"gw", "right"}}});
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string file = broker.Dir() + "/password";
    // The newline at the end is not taken as part of the password, or the login would fail and the
    // exit status below would not be 0.
    std::ofstream(file) << "right\n";
    ::chmod(file.c_str(), 0644);
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "1", "--quiet", "--mqtt",
                                            Url(broker.Port()), "--mqtt-user", "gw", "--mqtt-password-file", file}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Searching backwards from position 0 can match only at the very start, so the warning has to
    // be the first output. It does not stop the run, which still ends with 0.
    EXPECT_EQ(r.err.rfind("movara-cli: warning: --mqtt-password-file " + file + " can be read by every user", 0), 0u)
        << r.err;
}

TEST(GatewayEnd, SeveritiesForTheJournalOnlyWhenStderrIsIt)
{
    const ClosedPort closed;
    const int port = closed.port;
    SimProcess sim({MOVARA_SIM_PATH});
    // The program is started through a shell, which works out JOURNAL_STREAM: stat prints device
    // and inode of the shell's stderr, and exec passes that same descriptor on to the program.
    std::string command;
    // Single quotes keep the shell from splitting or expanding a word. A word that held a single
    // quote itself would end the quoting early.
    for (const std::string& word : Cli({"monitor", "--port", sim.Port(), "--count", "1", "--quiet", "--mqtt", Url(port)}))
        command += " '" + word + "'";
    // As systemd starts a service: JOURNAL_STREAM names the stream that stderr is.
    const ProcessResult journal =
        RunProcess({"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec" + command});
    EXPECT_EQ(journal.exitStatus, 6) << journal.err;
    std::istringstream lines(journal.err);
    // The digits are syslog levels: 3 is an error, 4 a warning and 6 information. A single line
    // without a mark fails the test.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>.*"))) << line;
    // A broker out of reach is only a warning, as a retry may still succeed; the reading that was
    // lost in the end is the error.
    EXPECT_NE(journal.err.find("\n<4>movara-cli: cannot reach the broker "), std::string::npos) << journal.err;
    EXPECT_NE(journal.err.find("\n<6>summary: "), std::string::npos) << journal.err;
    EXPECT_NE(journal.err.find("\n<3>movara-cli: 1 reading was never published"), std::string::npos) << journal.err;

    // Redirected elsewhere, the variable names another stream: plain lines.
    const ProcessResult plain = RunProcess({"/bin/sh", "-c", "JOURNAL_STREAM=8:1234 exec" + command});
    EXPECT_EQ(plain.exitStatus, 6);
    EXPECT_EQ(plain.err.find('<'), std::string::npos) << plain.err;
}

TEST(GatewayEnd, SpeaksMqtt5UnlessToldOtherwise)
{
    Broker broker;
    SimProcess sim({MOVARA_SIM_PATH});
    // The empty string leaves the option out, so that run shows the default. The version is also
    // added to the client id, which keeps the runs apart in the broker's log as gw-v, gw-v5 and
    // gw-v3.1.1.
    for (const char* version : {"", "5", "3.1.1"}) {
        std::vector<std::string> args{"monitor", "--port", sim.Port(), "--count", "1", "--quiet", "--mqtt",
                                      Url(broker.Port()), "--mqtt-client-id", std::string("gw-v") + version};
        if (*version) {
            args.push_back("--mqtt-version");
            args.push_back(version);
        }
        const ProcessResult r = RunProcess(Cli(args));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    }
    // The broker's log names each client's protocol: p5, and p2 for 3.1.1.
    const std::string log = broker.Log();
    // The blank after gw-v matters: without it the line of gw-v5 would match as well and the
    // default would go unproved.
    EXPECT_NE(log.find("as gw-v (p5,"), std::string::npos) << log;
    EXPECT_NE(log.find("as gw-v5 (p5,"), std::string::npos) << log;
    EXPECT_NE(log.find("as gw-v3.1.1 (p2,"), std::string::npos) << log;
    // 4 is the protocol level that MQTT 3.1.1 sends on the wire, but the option goes by version
    // names. The message is compared whole, so nothing else may appear on stderr.
    const ProcessResult bad = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "1", "--mqtt",
                                              Url(broker.Port()), "--mqtt-version", "4"}));
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_EQ(bad.err, "movara-cli: --mqtt-version must be 5 or 3.1.1, not 4\n");
}

TEST(GatewayEnd, ExpiredReadingsAreNotDeliveredToASubscriberThatWasAway)
{
    Broker broker;
    SimProcess sim({MOVARA_SIM_PATH});
    // With -c and -x 300 the broker keeps the session for 300 s after the client leaves, and at
    // QoS 1 it queues messages for it meanwhile. The -E added below leaves once the subscription
    // is acknowledged; a later call with the same id takes the session up again.
    const std::string sub = "mosquitto_sub -V mqttv5 -h 127.0.0.1 -p " + std::to_string(broker.Port())
                            + " -q 1 -c -x 300 -t 'movara/+/+/1/state' ";
    // Two subscribers with sessions the broker keeps while they are away.
    for (const char* id : {"away-expiry", "away-plain"})
        ASSERT_EQ(Shell(sub + "-i " + id + " -E"), 0);
    // The run with expiry has to come first. Both sessions match the topic, so a reading without
    // expiry published earlier would be waiting in away-expiry too, and the check for an empty
    // text would fail.
    for (const bool expiry : {true, false}) {
        std::vector<std::string> args{"monitor", "--port", sim.Port(), "--count", "1", "--quiet", "--mqtt",
                                      Url(broker.Port())};
        if (expiry) {
            args.push_back("--mqtt-expiry");
            args.push_back("1");
        }
        const ProcessResult r = RunProcess(Cli(args));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // Well past the expiry of 1 s, so the reading runs out while it waits in the broker's
        // queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const movara::test::TempDir dir("expiry");
        const std::string got = dir.Path("got");
        // Leaves after one message or after 2 s. The status is not checked, because running into
        // the time limit is the expected result when the reading has expired.
        Shell(sub + "-i " + std::string(expiry ? "away-expiry" : "away-plain") + " -C 1 -W 2 > " + got + " 2>/dev/null");
        std::ifstream in(got);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (expiry)
            EXPECT_EQ(text, "") << "a reading older than its expiry was delivered";
        else
            EXPECT_NE(text.find("\"status\":\"ok\""), std::string::npos) << text;
    }
    // Message expiry is a property that MQTT 5 introduced. Together with 3.1.1 the option is
    // refused as a usage error and not silently ignored.
    const ProcessResult bad = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "1", "--mqtt", Url(broker.Port()),
                                              "--mqtt-version", "3.1.1", "--mqtt-expiry", "5"}));
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_EQ(bad.err, "movara-cli: --mqtt-expiry needs MQTT 5 (--mqtt-version 5)\n");
}

} // namespace
