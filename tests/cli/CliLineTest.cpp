// The line as a real RS-485 line behaves: replies cut into pieces and led by noise, the silence
// a master must keep before each request, the end of the wait once a reply is complete, and
// several transmitters on one line. Through the real binary against movara-sim.

#include "ChildProcess.h"
#include "Programs.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace movara::cli::test {
namespace {

// The name is a std::string because SplitCases builds it at run time; a pointer into a temporary
// would dangle.
struct SplitCase {
    std::string name;
    std::vector<std::string> sim;
};

// Short CTest names: the row is shown by its name.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class AwkwardReply : public ::testing::TestWithParam<SplitCase> {};

// The reply carries tenths: 00 EB is 235, so 23.5, and 02 30 is 560, so 56.0. Comparing the whole
// -v output also proves that one request was enough, as a retry would add a second TX line, and
// that noise bytes leave no trace in the RX line.
TEST_P(AwkwardReply, IsAcceptedAtOnce)
{
    SimProcess sim(Sim(GetParam().sim));
    const ProcessResult r = RunProcess(Cli({"read", "--port", sim.Port(), "-v", "--timeout", "500"}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "temperature: 23.5\nhumidity: 56.0\n");
    EXPECT_EQ(r.err, "TX: 01 03 00 00 00 02 C4 0B\nRX: 01 03 04 00 EB 02 30 8B 73\n");
}

// The reply is 9 bytes long, and --split gives the sizes of the leading pieces, with the rest sent
// last: "1,1" leaves 7 and "3" leaves 6. Noise_ rows pause between the noise and the reply, while
// NoiseInto_ rows run the noise straight into the first piece. Even two gaps of 50 ms stay well
// inside the test's 500 ms timeout.
std::vector<SplitCase> SplitCases()
{
    std::vector<SplitCase> cases;
    for (const char* gap : {"1", "5", "20", "50"}) {
        const std::string ms = std::string(gap) + "ms";
        cases.push_back({"1_8_" + ms, {"--split", "1", "--split-gap", gap}});
        cases.push_back({"8_1_" + ms, {"--split", "8", "--split-gap", gap}});
        cases.push_back({"1_1_7_" + ms, {"--split", "1,1", "--split-gap", gap}});
        cases.push_back({"Noise_3_6_" + ms, {"--noise-bytes", "4", "--noise-gap", gap, "--split", "3", "--split-gap", gap}});
        cases.push_back({"NoiseInto_3_6_" + ms, {"--noise-bytes", "5", "--noise-gap", "0", "--split", "3", "--split-gap", gap}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Splits, AwkwardReply, ::testing::ValuesIn(SplitCases()),
                         [](const auto& info) { return info.param.name; });

TEST(AwkwardSettingsReply, SixteenAndOne)
{
    // The cut after 16 bytes holds back just the last one for 20 ms, so the command must not
    // settle for a reply that is nearly complete.
    SimProcess sim(Sim({"--split", "16", "--split-gap", "20"}));
    const ProcessResult r = RunProcess(Cli({"settings", "--port", sim.Port(), "--json"}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
                     "\"humidity-calibration\": 0.0, \"version\": \"0105\"}\n");
}

// One frame of the simulator's log: times of its first and last byte (ms) and its kind.
struct LoggedFrame {
    double first = 0, last = 0;
    std::string kind;
};

// Lines that do not begin with two numbers and a word are skipped, and whatever follows the kind
// is ignored. A log that cannot be opened gives an empty list, which the caller notices by the
// count.
std::vector<LoggedFrame> ReadLog(const std::string& path)
{
    std::vector<LoggedFrame> frames;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        LoggedFrame f;
        fields >> f.first >> f.last >> f.kind;
        if (fields)
            frames.push_back(f);
    }
    return frames;
}

// The silences from the end of each reply to the next request, in ms.
std::vector<double> SilencesAfterReplies(const std::vector<LoggedFrame>& frames)
{
    std::vector<double> silences;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // list.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        // The log is seen from the simulator: TX is its reply and RX the request it received, the
        // reverse of the command's own -v lines. Other neighbours, such as two requests with no
        // reply between, give no silence to measure.
        if (frames[i].kind == "TX:" && frames[i + 1].kind == "RX:")
            silences.push_back(frames[i + 1].first - frames[i].last);
    }
    return silences;
}

// The two numbers are bounds for one rate: no silence may be shorter than silenceMs, and the
// median must stay below the sum of both.
struct SilenceCase {
    const char* name;
    const char* baud;
    double silenceMs; // 3.5 characters of 11 bits
    double chunkGapMs; // the gap that cuts chunks: a wait that waited it out would be this much later
};

// Short CTest names: the row is shown by its name.
void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class LineSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(LineSilence, KeptBeforeEveryRequestAndNoLonger)
{
    const SilenceCase& c = GetParam();
    const movara::test::TestDir dir("cli-silence");
    const std::string log = dir.Path("sim.log");
    {
        // The inner block ends the simulator before its log is read.
        SimProcess sim(Sim({"--baud", c.baud, "--log", log}));
        const ProcessResult r = RunProcess(
            Cli({"monitor", "--port", sim.Port(), "--baud", c.baud, "--interval", "0", "--count", "12", "--csv"}));
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }
    std::vector<double> silences = SilencesAfterReplies(ReadLog(log));
    // Twelve readings leave eleven replies that are followed by another request. The assertion
    // also keeps the median's index below within the list.
    ASSERT_EQ(silences.size(), 11u);
    for (double s : silences)
        EXPECT_GE(s, c.silenceMs) << "a request came too soon after the reply";
    // The wait ends with the reply's last byte, not a chunk gap later.
    std::sort(silences.begin(), silences.end());
    // The median is tested, not the longest silence, so a few delays by the system's scheduler do
    // not fail the test. Of eleven sorted values it is the one at index 5.
    EXPECT_LT(silences[silences.size() / 2], c.silenceMs + c.chunkGapMs);
}

// The silence is 38.5 bit times: about 4.01 ms at 9600 baud and 32.08 ms at 1200. The medians must
// therefore stay below about 6.01 ms and 46.08 ms.
INSTANTIATE_TEST_SUITE_P(Rates, LineSilence, ::testing::Values(
    SilenceCase{"At9600", "9600", 3.5 * 11 * 1000 / 9600, 2},
    SilenceCase{"At1200", "1200", 3.5 * 11 * 1000 / 1200, 14}),
    [](const auto& info) { return std::string(info.param.name); });

// Three transmitters on one line, the one at 5 silent.
const std::vector<std::string> kThreeDevices{"--address", "1,5,9", "--temperature", "20,21.5,-3", "--silent-address", "5"};

// The texts are compared whole, so they fix the order of the addresses and the wording of each
// error as well as the values.
struct MultiCase {
    const char* name;
    std::vector<std::string> cli; // the port and a short timeout are added
    int exitStatus;
    std::string out;
    std::string err;
};

// Short CTest names: the row is shown by its name.
void PrintTo(const MultiCase& c, std::ostream* out) { *out << c.name; }

class SeveralDevices : public ::testing::TestWithParam<MultiCase> {};

TEST_P(SeveralDevices, EachNamedTheSilentOneDoesNotStopTheOthers)
{
    const MultiCase& c = GetParam();
    SimProcess sim(Sim(kThreeDevices));
    std::vector<std::string> args = c.cli;
    // The options go in right after the sub-command, so a row's command must not be empty. The 150
    // ms is repeated in the expected error texts and has to change together with them.
    args.insert(args.begin() + 1, {"--port", sim.Port(), "--timeout", "150"});
    const ProcessResult r = RunProcess(Cli(args));
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    // A reading's time stands as {time}.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    // Only a full stamp with three decimals and a numeric offset such as +02:00 is replaced. A
    // time in another form stays in the text and fails the comparison.
    EXPECT_EQ(std::regex_replace(r.out, stamp, "{time}"), c.out);
    EXPECT_EQ(r.err, c.err);
}

// One silent address is enough for exit status 3, though the others' values are still printed. In
// ReadRange nothing is set up at 4 and the device at 5 is silent, and both end as the same
// timeout. ReadAllAnswer asks for 9 before 1 and gets them in that order, so the addresses are not
// sorted.
INSTANTIATE_TEST_SUITE_P(Cases, SeveralDevices, ::testing::Values(
    MultiCase{"Read", {"read", "--address", "1,5,9"}, 3,
              "address 1 temperature: 20.0\naddress 1 humidity: 56.0\naddress 9 temperature: -3.0\naddress 9 humidity: 56.0\n",
              "movara-cli: address 5: no valid reply within 150 ms\n"},
    MultiCase{"ReadRange", {"read", "--address", "1,4-5,9", "--json"}, 3,
              "{\"time\": \"{time}\", \"address\": 1, \"name\": null, \"temperature\": 20.0, \"humidity\": 56.0, "
              "\"status\": \"ok\"}\n"
              "{\"time\": \"{time}\", \"address\": 4, \"name\": null, \"temperature\": null, \"humidity\": null, "
              "\"status\": \"timeout\"}\n"
              "{\"time\": \"{time}\", \"address\": 5, \"name\": null, \"temperature\": null, \"humidity\": null, "
              "\"status\": \"timeout\"}\n"
              "{\"time\": \"{time}\", \"address\": 9, \"name\": null, \"temperature\": -3.0, \"humidity\": 56.0, "
              "\"status\": \"ok\"}\n",
              "movara-cli: address 4: no valid reply within 150 ms\nmovara-cli: address 5: no valid reply within 150 ms\n"},
    MultiCase{"ReadAllAnswer", {"read", "--address", "9,1"}, 0,
              "address 9 temperature: -3.0\naddress 9 humidity: 56.0\naddress 1 temperature: 20.0\naddress 1 humidity: 56.0\n",
              ""},
    MultiCase{"SettingsJson", {"settings", "--address", "1,5,9", "--json"}, 3,
              "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
              "\"humidity-calibration\": 0.0, \"version\": \"0105\"}\n"
              "{\"address\": 9, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
              "\"humidity-calibration\": 0.0, \"version\": \"0105\"}\n",
              "movara-cli: address 5: no valid reply within 150 ms\n"},
    MultiCase{"SettingsLines", {"settings", "--address", "5,9"}, 3,
              "address 9 address: 9\naddress 9 baud-index: 3\naddress 9 parity-index: 0\n"
              "address 9 temperature-calibration: 0.0\naddress 9 humidity-calibration: 0.0\naddress 9 version: 0105\n",
              "movara-cli: address 5: no valid reply within 150 ms\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeveralDevicesMonitor, EveryRowNamesItsAddress)
{
    SimProcess sim(Sim(kThreeDevices));
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--timeout", "150", "--address", "1,5,9",
                                            "--count", "2", "--interval", "0", "--csv"}));
    // Unlike read and settings, which end with 3 when one address fails, monitor ends with 0 here
    // although address 5 never answered.
    EXPECT_EQ(r.exitStatus, 0) << "some readings succeeded";
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    // The header is kept whole. The other rows lose their time but keep the comma after it, so
    // they begin with ",1,". A row with no comma at all would make substr throw and fail the test.
    for (std::string line; std::getline(in, line);)
        rows.push_back(line.substr(0, 5) == "time," ? line : line.substr(line.find(',')));
    EXPECT_EQ(rows, (std::vector<std::string>{"time,address,temperature,humidity,status", ",1,20.0,56.0,ok",
                                              ",5,,,timeout", ",9,-3.0,56.0,ok", ",1,20.0,56.0,ok", ",5,,,timeout",
                                              ",9,-3.0,56.0,ok"}));
    // Two rounds over three addresses make 6 requests, of which address 5 misses one in each
    // round. The comparison stops after the exceptions, so the rest of the summary is left open.
    EXPECT_EQ(r.err.rfind("summary: requests 6, replies 4, timeouts 2, exceptions 0,", 0), 0u) << r.err;
}

} // namespace
} // namespace movara::cli::test
