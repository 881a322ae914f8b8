// movara-cli monitor --mqtt as a whole process: against movara-sim on a pseudo-terminal and a
// real mosquitto, checked by a subscriber.

#include "Process.h"
#include "MqttHarness.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace movara::mqtttest {
namespace {

using movara::test::Child;
using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;

std::vector<std::string> Cli(std::vector<std::string> args)
{
    // The vector was taken by value, so the caller's arguments stay as they are.
    args.insert(args.begin(), MOVARA_CLI_PATH);
    return args;
}

std::string Url(const Broker& b) { return "mqtt://127.0.0.1:" + std::to_string(b.Port()); }

// Counts line ends, so a last line still being written does not count. That matters when the
// output of a running process is polled.
std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The "time" of each state payload, in the order received.
std::vector<std::string> Times(const std::vector<Received>& messages) { return ReadingTimes(messages); }

// The timestamps monitor printed, one per reading.
std::vector<std::string> PrintedTimes(const std::string& out)
{
    // A row begins with its timestamp, which ends at the first blank. This holds for the normal
    // output, not for the header that --csv prints.
    std::vector<std::string> times;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        times.push_back(line.substr(0, line.find(' ')));
    return times;
}

// Returns the publish part of the summary line, such as "published 9, queued 0, dropped 0". When
// there is none, it returns the whole error output as text, so a failed comparison shows what the
// process said.
std::string SummaryOf(const std::string& err)
{
    static const std::regex summary("\nsummary: [^\n]*, (published [0-9]+, queued [0-9]+, dropped [0-9]+)\n");
    // The pattern wants a line end in front of "summary:", so one is added for the case that it is
    // the very first line.
    const std::string text = "\n" + err;
    std::smatch match;
    return std::regex_search(text, match, summary) ? std::string(match[1]) : std::string("no summary in: " + err);
}

std::vector<std::string> Payloads(const std::vector<Received>& messages)
{
    std::vector<std::string> out;
    for (const Received& m : messages)
        out.push_back(m.payload);
    return out;
}

// Gives the first retained payload for the topic. "(none)" tells a missing message from one with
// an empty payload.
std::string Retained(int port, const std::string& topic)
{
    for (const Received& r : RetainedNow(port, topic))
        return r.payload;
    return "(none)";
}

// Placeholders are needed because the paths are known only once the test has created its folder.
struct UsageCase {
    const char* name;
    // After monitor --port PORT; FIFO is a FIFO without a writer, EMPTY an empty file, PROGRAM
    // a program of the system (a regular file that is no text).
    std::vector<std::string> args;
    std::string err; // with the same names
};
class GatewayUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(GatewayUsage, RefusedBeforeAnythingIsSent)
{
    const UsageCase& c = GetParam();
    const movara::test::TestDir dir("gateway-usage");
    const std::string fifo = dir.Path("fifo");
    // Nobody opens this FIFO for writing, so a plain open for reading would wait without end. The
    // program has to look at the file type first.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir.Path("empty");
    // The temporary stream creates the file and closes it at once, leaving it empty.
    std::ofstream{empty};
    const std::vector<std::pair<std::string, std::string>> names{
        {"FIFO", fifo}, {"EMPTY", empty}, {"PROGRAM", "/bin/ls"}};
    // Used for the arguments and for the expected message, so both name the same real path.
    const auto named = [&](std::string text) {
        for (const auto& [name, path] : names)
            text = std::regex_replace(text, std::regex(name), path);
        return text;
    };
    // The port does not exist, and with valid options the run would fail on it with another
    // message. The expected text therefore shows that options are checked before the port is
    // opened.
    std::vector<std::string> args{"monitor", "--port", "/tmp/movara-no-such-port"};
    for (const std::string& a : c.args)
        args.push_back(named(a));
    movara::test::RunOptions options;
    // Bounds the cases that would hang if the program opened a FIFO or read an endless device.
    options.timeoutMs = 10000;
    const ProcessResult r = RunProcess(Cli(args), options);
    EXPECT_EQ(r.exitStatus, 2);
    // The whole error output is compared: one line, with no warning before it and no usage text
    // after it.
    EXPECT_EQ(r.err, "movara-cli: " + named(c.err) + "\n");
    EXPECT_EQ(r.out, "");
}

// The host "h" need not exist, as these runs end before a connection is tried. The file cases
// cover both options that take a broker file and also --devices, which needs no broker.
INSTANTIATE_TEST_SUITE_P(Options, GatewayUsage, ::testing::Values(
    UsageCase{"PasswordOnCommandLine", {"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password", "pw"},
              "--mqtt-password is not accepted, as every user could read it in the process list; use "
              "--mqtt-password-file FILE or the environment variable MOVARA_MQTT_PASSWORD"},
    UsageCase{"NotAnMqttUrl", {"--mqtt", "http://h"},
              "--mqtt must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not 'http://h'"},
    UsageCase{"TopicWithoutBroker", {"--mqtt-topic", "a/b"}, "--mqtt-topic needs --mqtt URL"},
    UsageCase{"WildcardTopic", {"--mqtt", "mqtt://h", "--mqtt-topic", "a/#"},
              "--mqtt-topic must not contain '+' or '#': 'a/#'"},
    UsageCase{"Qos2", {"--mqtt", "mqtt://h", "--mqtt-qos", "2"}, "--mqtt-qos must be 0 or 1, not '2'"},
    UsageCase{"QueueZero", {"--mqtt", "mqtt://h", "--mqtt-queue", "0"}, "--mqtt-queue must be at least 1, not 0"},
    UsageCase{"CafileWithoutTls", {"--mqtt", "mqtt://h", "--mqtt-cafile", "/etc/hostname"},
              "--mqtt-cafile needs an mqtts:// broker"},
    UsageCase{"MissingPasswordFile", {"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent"},
              "cannot read --mqtt-password-file /nonexistent: No such file or directory"},
    // Only regular files: a FIFO would block the open for good, /dev/zero never end, a folder read as nothing.
    UsageCase{"PasswordFileFifo", {"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", "FIFO"},
              "cannot read --mqtt-password-file FIFO: not a regular file"},
    UsageCase{"PasswordFileEndless", {"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", "/dev/zero"},
              "cannot read --mqtt-password-file /dev/zero: not a regular file"},
    UsageCase{"CafileFifo", {"--mqtt", "mqtts://h", "--mqtt-cafile", "FIFO"},
              "cannot read --mqtt-cafile FIFO: not a regular file"},
    UsageCase{"CafileFolder", {"--mqtt", "mqtts://h", "--mqtt-cafile", "/"}, "cannot read --mqtt-cafile /: Is a directory"},
    // A file that holds no certificate would only be retried for ever.
    UsageCase{"CafileEmpty", {"--mqtt", "mqtts://h", "--mqtt-cafile", "EMPTY"},
              "--mqtt-cafile EMPTY holds no certificate (PEM, -----BEGIN CERTIFICATE-----)"},
    UsageCase{"CafileNoText", {"--mqtt", "mqtts://h", "--mqtt-cafile", "PROGRAM"},
              "--mqtt-cafile PROGRAM holds no certificate (PEM, -----BEGIN CERTIFICATE-----)"},
    UsageCase{"DevicesFifo", {"--metrics", "0", "--devices", "FIFO"}, "cannot read --devices FIFO: not a regular file"},
    UsageCase{"DevicesFolder", {"--metrics", "0", "--devices", "/"}, "cannot read --devices /: Is a directory"},
    UsageCase{"DiscoveryWildcard", {"--mqtt", "mqtt://h", "--ha-discovery", "ha/+"},
              "--ha-discovery must not contain '+' or '#': 'ha/+'"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Gateway, ThreeDevicesOneSilentReadingsAvailabilityAndDiscovery)
{
    Broker broker;
    Subscriber sub(broker.Port(), "#");
    // Address 9 is simulated but does not answer, so that two devices with values and one with
    // timeouts share a run. The firmware number and the temperature come back in the payloads
    // checked below.
    SimProcess sim({MOVARA_SIM_PATH, "--address", "3,7,9", "--silent-address", "9", "--firmware", "212",
                    "--temperature", "-4.5"});
    // Three rounds over three addresses give nine readings. The short timeout keeps the silent
    // device from stretching the run.
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--address", "3,7,9", "--count", "3",
                                            "--interval", "0.05", "--timeout", "150", "--mqtt", Url(broker),
                                            "--mqtt-topic", "site/hall", "--ha-discovery", "--csv"}));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(Lines(r.out), 10u); // the header and nine rows: local output goes on
    // A timeout is a reading too: the three of address 9 are published and counted like the other
    // six.
    EXPECT_EQ(SummaryOf(r.err), "published 9, queued 0, dropped 0");

    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 17; }));
    for (const char* address : {"3", "7"}) {
        const auto states = sub.OnTopic(std::string("site/hall/") + address + "/state");
        // Stops here on a wrong number, so the loop below cannot pass by having nothing to check.
        ASSERT_EQ(states.size(), 3u);
        for (const Received& s : states)
            EXPECT_TRUE(std::regex_match(s.payload, std::regex(R"(\{"time":")"
                                                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d",)"
                                                             R"("address":)" + std::string(address)
                                                             + R"(,"name":null,"temperature":-4\.5,"humidity":56\.0,)"
                                                             R"("status":"ok"\})")))
                << s.payload;
    }
    const auto silent = sub.OnTopic("site/hall/9/state");
    ASSERT_EQ(silent.size(), 3u);
    // The values are null and the status says why; the topic does not just fall silent.
    EXPECT_TRUE(std::regex_match(silent[0].payload,
                                 std::regex(R"(\{"time":"[^"]+","address":9,"name":null,"temperature":null,"humidity":null,)"
                                            R"("status":"timeout"\})")))
        << silent[0].payload;
    EXPECT_EQ(Payloads(sub.OnTopic("site/hall/status")), (std::vector<std::string>{"online", "offline"}));

    // Asked for after the process has ended: a new subscriber must learn from the broker alone
    // that the gateway is gone.
    EXPECT_EQ(Retained(broker.Port(), "site/hall/status"), "offline");
    // Each device's availability stays retained for a Home Assistant that starts later.
    EXPECT_EQ(Retained(broker.Port(), "site/hall/7/availability"), "online");
    // The silent device is marked offline by itself, while its neighbours stay online.
    EXPECT_EQ(Retained(broker.Port(), "site/hall/9/availability"), "offline");
    // The identifier is the topic with '/' turned into '_' plus the address: "site/hall" and 7
    // give "site_hall_7". Firmware 212 appears in its four-digit form "0212".
    const std::string device = R"("device":{"identifiers":["site_hall_7"],"name":"Movara 7 on )" + sim.Port()
                               + R"(","manufacturer":"Movara","model":"Movara temperature and humidity transmitter",)"
                               + R"("sw_version":"0212"},"origin":{"name":"movara-cli",)";
    const std::string config = Retained(broker.Port(), "homeassistant/sensor/site_hall_7/temperature/config");
    // The text is cut before the program's own version, which changes with releases. The search
    // for a version beginning with 1 passes over the device's "0212" and stops at the one under
    // "origin".
    EXPECT_EQ(config.substr(0, config.find(R"("sw_version":"1)")),
              R"({"name":"Temperature","unique_id":"site_hall_7_temperature","state_topic":"site/hall/7/state",)"
              R"("value_template":"{{ value_json.temperature }}","device_class":"temperature",)"
              R"("unit_of_measurement":"°C","state_class":"measurement","availability":[{"topic":"site/hall/status"},)"
              R"({"topic":"site/hall/7/availability"}],"availability_mode":"all",)"
                  + device);
    EXPECT_NE(Retained(broker.Port(), "homeassistant/sensor/site_hall_3/humidity/config").find(
                  R"("device_class":"humidity","unit_of_measurement":"%")"),
              std::string::npos);
    // The silent one has its sensors too (unavailable), without a firmware version.
    const std::string silentConfig = Retained(broker.Port(), "homeassistant/sensor/site_hall_9/temperature/config");
    // The brace directly after the model is the point: the device part closes without
    // "sw_version", as no answer ever told the firmware.
    EXPECT_NE(silentConfig.find(R"("device":{"identifiers":["site_hall_9"],"name":"Movara 9 on )" + sim.Port()
                                + R"(","manufacturer":"Movara","model":"Movara temperature and humidity transmitter"},)"),
              std::string::npos)
        << silentConfig;
}

TEST(Gateway, TlsWithTheBrokersCertificate)
{
    Broker broker(BrokerOptions{{}, true});
    // No topic is given to the gateway here, so the default applies: two levels stand between
    // "movara" and the address, and the wildcards match them.
    Subscriber sub(broker.Port(), "movara/+/+/1/state", broker.CaFile());
    SimProcess sim({MOVARA_SIM_PATH});
    // The address is 1 without an --address option, as the subscription expects. Two readings are
    // enough to show that the connection carries data.
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--count", "2", "--interval", "0", "--mqtt",
                                            "mqtts://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-cafile",
                                            broker.CaFile()}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(SummaryOf(r.err), "published 2, queued 0, dropped 0");
    EXPECT_TRUE(sub.WaitFor([](const auto& m) { return m.size() == 2; }));
}

TEST(Gateway, LastWillWhenKilled)
{
    Broker broker;
    Subscriber sub(broker.Port(), "movara/gw/status");
    SimProcess sim({MOVARA_SIM_PATH});
    Child gateway(Cli({"monitor", "--port", sim.Port(), "--interval", "0.1", "--mqtt", Url(broker), "--mqtt-topic",
                       "movara/gw"}));
    // "online" must have arrived before the kill: only a gateway that is connected has left its
    // will with the broker.
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() == 1; }));
    EXPECT_EQ(sub.Messages()[0].payload, "online");
    // SIGKILL cannot be caught, so the process has no chance to say goodbye. The "offline" below
    // can only come from the broker, which sends the will when the connection breaks.
    gateway.Signal(SIGKILL);
    // Waits for the process to be gone before its lock file is removed.
    gateway.Finish();
    // The killed gateway leaves its lock file; as root's, it would stop a later run as a user
    // that is given the same pseudo-terminal. The simulator still holds it, so it is ours.
    std::string name = sim.Port().substr(5); // after /dev/
    // The lock name has no slashes: /dev/pts/5 becomes "pts_5" and the file LCK..pts_5.
    std::replace(name.begin(), name.end(), '/', '_');
    std::remove(("/var/lock/LCK.." + name).c_str());
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() == 2; }));
    EXPECT_EQ(sub.Messages()[1].payload, "offline");
    // The will is retained as well, so a subscriber that comes later does not find the old
    // "online".
    EXPECT_EQ(Retained(broker.Port(), "movara/gw/status"), "offline");
}

TEST(Gateway, LoginRefusedExits4WithTheBrokersReason)
{
    Broker broker(BrokerOptions{{{"gw", "s3cret pass"}}});
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string wrong = broker.Dir() + "/wrong";
    std::ofstream(wrong) << "not it\n";
    ::chmod(wrong.c_str(), 0600); // a file others can read would get a warning first
    // No --count is given, so the run would go on without end; only the refused login can stop it.
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--interval", "0.1", "--mqtt", Url(broker),
                                            "--mqtt-user", "gw", "--mqtt-password-file", wrong}));
    EXPECT_EQ(r.exitStatus, 4);
    // The reason, then the summary with its counts, as at every end.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "movara-cli: the broker " + Url(broker) + " refused the login: Not authorized\n");
    // The summary must start right after the first line end, so nothing else is printed between
    // the reason and the counts.
    EXPECT_EQ(r.err.find("summary: requests "), r.err.find('\n') + 1) << r.err;
}

TEST(Gateway, PasswordFromTheEnvironmentOrAFileNeverOnTheCommandLine)
{
    Broker broker(BrokerOptions{{{"gw", "s3cret pass"}}});
    SimProcess sim({MOVARA_SIM_PATH});
    const std::string file = broker.Dir() + "/password";
    // The line end belongs to the file and not to the password: the login below succeeds only if
    // it is taken off.
    std::ofstream(file) << "s3cret pass\n";
    for (bool fromFile : {false, true}) {
        // A new subscriber for each round, so that readings of the first round cannot satisfy the
        // wait in the second.
        Subscriber sub(broker.Port(), "movara/+/+/1/state");
        std::vector<std::string> args{"monitor", "--port", sim.Port(), "--interval", "0.05", "--mqtt", Url(broker),
                                      "--mqtt-user", "gw"};
        if (fromFile) {
            args.push_back("--mqtt-password-file");
            args.push_back(file);
        } else {
            // Set before the child starts, since a process takes over the environment as it is at
            // that moment.
            setenv("MOVARA_MQTT_PASSWORD", "s3cret pass", 1);
        }
        Child gateway(Cli(args));
        // Removed at once. Otherwise the file round would inherit the variable and could log in
        // without reading the file.
        unsetenv("MOVARA_MQTT_PASSWORD");
        // Readings that arrive prove that the password was accepted. The gateway has no --count,
        // so it is still running when its command line is read below.
        ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 2; })) << fromFile;
        // The kernel separates the arguments with zero bytes, hence the binary mode and the search
        // in a std::string, which does not stop at them.
        std::ifstream cmdline("/proc/" + std::to_string(gateway.Pid()) + "/cmdline", std::ios::binary);
        std::stringstream text;
        text << cmdline.rdbuf();
        // A control: it shows that the command line was really read, as an empty text would pass
        // the next check too.
        EXPECT_NE(text.str().find("--mqtt-user"), std::string::npos);
        EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
        gateway.Signal(SIGTERM);
        const ProcessResult r = gateway.Finish();
        // Only the beginning is compared, as the number of readings depends on when the signal
        // arrives.
        EXPECT_EQ(SummaryOf(r.err).substr(0, 10), "published ") << r.err;
    }
}

TEST(Gateway, BrokerDownForThirtyReadingsWithAQueueOfTenDropsTwenty)
{
    Broker broker;
    // Subscribes while the broker is still up; the stop comes right after. The readings sent after
    // the restart then have a receiver.
    Subscriber sub(broker.Port(), "movara/+/+/1/state");
    broker.Stop();
    SimProcess sim({MOVARA_SIM_PATH});
    Child gateway(Cli({"monitor", "--port", sim.Port(), "--count", "30", "--interval", "0.02", "--mqtt", Url(broker),
                       "--mqtt-queue", "10"}));
    // All 30 readings are taken before the broker returns, which fixes the result: the queue holds
    // the last 10 and the 20 before them are dropped.
    ASSERT_TRUE(gateway.WaitForOutput([](const std::string& out) { return Lines(out) == 30; }, 10000));
    broker.Start(); // the queue is sent when the broker is back, before monitor ends
    const ProcessResult r = gateway.Finish();
    // A finite run whose readings did not all reach the broker fails, naming what is missing.
    EXPECT_EQ(r.exitStatus, 6);
    EXPECT_NE(r.err.find("movara-cli: 20 readings were never published (0 queued, 20 dropped)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(SummaryOf(r.err), "published 10, queued 0, dropped 20");
    EXPECT_NE(r.err.find("cannot reach the broker " + Url(broker) + ": Connection refused; retrying in 1 s"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 10; }));
    const std::vector<std::string> printed = PrintedTimes(r.out);
    // The time in a payload is the one printed for the same reading, so the ten received must
    // equal the printed lines from the 21st on, in the same order.
    EXPECT_EQ(Times(sub.Messages()), std::vector<std::string>(printed.begin() + 20, printed.end()));
}

TEST(Gateway, BrokerRestartMidRunEveryReadingAccountedForInOrder)
{
    Broker broker;
    Subscriber sub(broker.Port(), "movara/+/+/1/state");
    SimProcess sim({MOVARA_SIM_PATH});
    // At 20 readings per second a queue of 15 is full after less than a second, well within the
    // outage below.
    Child gateway(Cli({"monitor", "--port", sim.Port(), "--interval", "0.05", "--mqtt", Url(broker), "--mqtt-queue",
                       "15"}));
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 10; }));
    // The gateway holds still until the subscriber has everything, so the broker stops with
    // nothing unacknowledged on either side: a message seen twice is then the gateway's fault.
    gateway.Signal(SIGSTOP);
    sub.WaitQuiet();
    broker.Stop();
    // The gateway wakes to a connection that is already closed and finds out only now.
    gateway.Signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // about 50 readings
    broker.Start();
    // The ten from before, the queue and those taken after the restart add up to this number, so
    // the run has recovered fully when the signal is sent.
    ASSERT_TRUE(sub.WaitFor([](const auto& m) { return m.size() >= 50; }, std::chrono::seconds(15)));
    gateway.Signal(SIGTERM);
    const ProcessResult r = gateway.Finish();

    const std::vector<std::string> printed = PrintedTimes(r.out);
    const std::vector<std::string> received = Times(sub.Messages());
    // Readings are 50 ms apart and their times have milliseconds, so a time that occurs twice
    // means one reading delivered twice.
    const std::set<std::string> unique(received.begin(), received.end());
    EXPECT_EQ(unique.size(), received.size()) << "a reading arrived twice";
    // Received in the order taken, and the ones missing are one run of the oldest taken while
    // the broker was away.
    std::vector<std::string> missing;
    // Walks both lists side by side. With A B C D E printed and A D E received, A matches, B and C
    // go to missing, then D and E match and next ends at 3. A received time that is repeated or
    // out of order holds next back for good.
    std::size_t next = 0;
    for (const std::string& t : printed) {
        if (next < received.size() && received[next] == t)
            ++next;
        else
            missing.push_back(t);
    }
    EXPECT_EQ(next, received.size()) << "received out of order or not printed";
    const std::size_t dropped = missing.size();
    // Ties the gateway's own counts to what really arrived: published must equal the number
    // received, and dropped the gap.
    EXPECT_EQ(SummaryOf(r.err), "published " + std::to_string(received.size()) + ", queued 0, dropped "
                                    + std::to_string(dropped));
    // Without a loss the queue never overflowed, and the check of the gap below would have nothing
    // to look at.
    EXPECT_GT(dropped, 0u);
    if (!missing.empty()) {
        // Takes as many printed times as are missing, from the first missing one on. They are
        // equal only if the gap is in one piece. The range stays inside the list, as the missing
        // times are all printed ones, in the same order.
        const auto first = std::find(printed.begin(), printed.end(), missing.front());
        EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(dropped)), missing);
    }
}

} // namespace
} // namespace movara::mqtttest
