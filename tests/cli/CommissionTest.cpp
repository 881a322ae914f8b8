// scan, write --verify and calibrate through the real binary against movara-sim on a
// pseudo-terminal.

#include "ChildProcess.h"
#include "Programs.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace movara::cli::test {
namespace {

// movara-cli with "{port}" standing for the simulator's pseudo-terminal.
std::vector<std::string> Cli(std::vector<std::string> args, const std::string& port)
{
    // The list is a copy, so the rows of the table keep their placeholder.
    for (std::string& a : args) {
        if (a == "{port}")
            a = port;
    }
    // The qualifier is needed: inside this unnamed namespace the two-argument Cli hides the outer
    // one, and a plain call with one argument would not compile.
    return test::Cli(std::move(args));
}

// What scan prints for a device found, after its port line.
std::string Found(const std::string& baud, const std::string& parity, const std::string& settings)
{
    // Leaves out the port line, because the pseudo-terminal's name is not known when the tables
    // are built; the tests put it in front.
    return "baud: " + baud + "\nparity: " + parity + "\n" + settings;
}

// What an untouched device reports. Tests that expect no write compare against it.
const std::string kDefaultSettings =
    "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
    "humidity-calibration: 0.0\nversion: 0105\n";

// One run of scan, write or calibrate against a fresh simulator. Unlike stdout, stderr is matched
// in part, since some messages go on with figures that vary.
struct CommissionCase {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> cli; // "{port}" stands for the simulator's pseudo-terminal
    // Besides 0, the rows expect 2 for refused usage or a write not made, 3 for no device or no
    // reply, and 5 for a value stored wrongly or readings that are not steady.
    int exitStatus;
    std::string out; // after the "port: ..." line when it starts with "baud:"
    std::string err; // contained
};

// The row's name only, so the test's name stays short.
void PrintTo(const CommissionCase& c, std::ostream* os) { *os << c.name; }

// Without members: the simulator lives in the test body, so the rows cannot influence one another.
class Commission : public ::testing::TestWithParam<CommissionCase> {};

TEST_P(Commission, OutputAndExitStatus)
{
    const CommissionCase& c = GetParam();
    // Started before the arguments are built, which need its port.
    SimProcess sim(Sim(c.sim));
    const ProcessResult r = RunProcess(Cli(c.cli, sim.Port()));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    const std::string portLine = "port: " + sim.Port() + "\n";
    // Scan results are written in the table from "baud:" on and get the port line here. Reports of
    // write and calibrate start with other words and stay as they are, as does an empty text.
    EXPECT_EQ(r.out, c.out.rfind("baud:", 0) == 0 ? portLine + c.out : c.out);
    // A search for an empty string would succeed in any text, so a row without a message needs a
    // comparison of its own to demand a silent stderr.
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// A scan tries 5 rates with 3 parities, hence "15 line settings"; two rates leave 6. A new
// calibration is the old one plus reference minus mean: readings of 22.0 with 0.5 on top have a
// mean of 22.50, so 23.0 needs 0.5 + 0.5 = 1.0. The same sum gives 4000.0 for a reading of -2000
// and a reference of 2000, which no register can hold. After a write, --verify asks at the new
// address, rate and parity, so its messages name both the new and the old settings.
INSTANTIATE_TEST_SUITE_P(Cases, Commission, ::testing::Values(
    CommissionCase{"ScanFindsTheFactorySetting", {}, {"scan", "--port", "{port}"}, 0,
                   Found("9600", "N 8 1", kDefaultSettings), ""},
    CommissionCase{"ScanAddressList", {"--address", "7"}, {"scan", "--port", "{port}", "--address", "5-8", "--baud", "9600", "--parity", "N"}, 0,
                   Found("9600", "N 8 1", "address: 7\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
                                          "humidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanNothingFound", {"--silent"}, {"scan", "--port", "{port}"}, 3, "",
                   "movara-cli: no device found at 15 line settings\n"},
    CommissionCase{"ScanFinds1200", {"--baud", "1200", "--address", "12"}, {"scan", "--port", "{port}"}, 0,
                   Found("1200", "N 8 1", "address: 12\nbaud-index: 0\nparity-index: 0\ntemperature-calibration: 0.0\nhumidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanFinds2400", {"--baud", "2400", "--address", "12"}, {"scan", "--port", "{port}"}, 0,
                   Found("2400", "N 8 1", "address: 12\nbaud-index: 1\nparity-index: 0\ntemperature-calibration: 0.0\nhumidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanFinds4800", {"--baud", "4800", "--address", "12"}, {"scan", "--port", "{port}"}, 0,
                   Found("4800", "N 8 1", "address: 12\nbaud-index: 2\nparity-index: 0\ntemperature-calibration: 0.0\nhumidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanFinds19200", {"--baud", "19200", "--address", "12"}, {"scan", "--port", "{port}"}, 0,
                   Found("19200", "N 8 1", "address: 12\nbaud-index: 4\nparity-index: 0\ntemperature-calibration: 0.0\nhumidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanFindsOddParity", {"--baud", "2400", "--parity", "O", "--parity-check"}, {"scan", "--port", "{port}"}, 0,
                   Found("2400", "O 8 1", "address: 1\nbaud-index: 1\nparity-index: 1\ntemperature-calibration: 0.0\nhumidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanOnlyTheSettingsAsked", {"--baud", "19200"}, {"scan", "--port", "{port}", "--baud", "9600,1200"}, 3,
                   "", "movara-cli: no device found at 6 line settings\n"},
    CommissionCase{"ScanTakesAReplyFromTheOwnAddress", {"--reply-address", "own", "--address", "9"},
                   {"scan", "--port", "{port}"}, 0,
                   Found("9600", "N 8 1", "address: 9\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
                                          "humidity-calibration: 0.0\nversion: 0105\n"), ""},
    CommissionCase{"ScanFindRefused", {"--exception", "2"}, {"scan", "--port", "{port}", "--baud", "9600", "--parity", "N"}, 3,
                   "", "movara-cli: at 9600 N 8 1 a device refused the find request: exception 2\n"
                       "movara-cli: no device found at 1 line setting\n"},
    CommissionCase{"ScanCollidingAnswers", {"--address", "1,2,3"}, {"scan", "--port", "{port}"}, 3, "",
                   "movara-cli: several devices answer: use --address 1-247 --baud 9600 --parity N\n"},
    CommissionCase{"ScanBadBaud", {}, {"scan", "--port", "{port}", "--baud", "9601"}, 2, "",
                   "movara-cli: --baud: '9601' is not one of 1200, 2400, 4800, 9600 or 19200\n"},
    CommissionCase{"ScanBadAddress", {}, {"scan", "--port", "{port}", "--address", "0-9"}, 2, "",
                   "movara-cli: --address: '0-9' holds 0, which is the broadcast address, to which no device replies: use 1..247\n"},
    CommissionCase{"ScanTakesNoTimeout", {}, {"scan", "--port", "{port}", "--timeout", "5"}, 2, "",
                   "movara-cli: scan does not take --timeout\n"},
    CommissionCase{"VerifyAfterNewAddressAndRate", {},
                   {"write", "--port", "{port}", "--new-address", "2", "--baud-index", "4", "--verify", "--settle", "50"}, 0,
                   "address: 2\nbaud-index: 4\nparity-index: 0\ntemperature-calibration: 0.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n", ""},
    CommissionCase{"VerifyAfterNewParity", {"--parity-check"},
                   {"write", "--port", "{port}", "--parity-index", "1", "--verify"}, 0,
                   "address: 1\nbaud-index: 3\nparity-index: 1\ntemperature-calibration: 0.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n", ""},
    CommissionCase{"VerifyFromOddToNone", {"--address", "7", "--baud", "19200", "--parity", "O", "--parity-check"},
                   {"write", "--port", "{port}", "--address", "7", "--baud", "19200", "--parity", "O", "--new-address", "3",
                    "--baud-index", "3", "--parity-index", "0", "--verify"}, 0,
                   "address: 3\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n", ""},
    CommissionCase{"VerifyStoredSomethingElse", {"--store-wrong", "temp-cal"},
                   {"write", "--port", "{port}", "--temp-cal", "1.5", "--verify"}, 5,
                   "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 1.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n",
                   "movara-cli: temperature-calibration: wrote 1.5, read 1.0\n"},
    CommissionCase{"VerifyStoredAnotherRate", {"--store-wrong", "baud"},
                   {"write", "--port", "{port}", "--baud-index", "2", "--verify", "--timeout", "300"}, 3, "",
                   "movara-cli: no valid reply at the new settings (address 1, 4800 N 8 1) within 300 ms; "
                   "the old settings (address 1, 9600 N 8 1) are no longer valid\n"},
    CommissionCase{"VerifySilentAfterTheAck", {"--silent-after-write"},
                   {"write", "--port", "{port}", "--new-address", "2", "--baud-index", "4", "--verify", "--timeout", "300"}, 3, "",
                   "movara-cli: no valid reply at the new settings (address 2, 19200 N 8 1) within 300 ms; "
                   "the old settings (address 1, 9600 N 8 1) are no longer valid\n"},
    CommissionCase{"VerifyOntoAnAddressThatAnswers", {"--address", "1,2"},
                   {"write", "--port", "{port}", "--address", "1", "--new-address", "2", "--verify", "--timeout", "300"}, 2, "",
                   "movara-cli: address 2 already answers (a device with firmware 0105): the write would put two devices "
                   "on one address; nothing written (--force writes anyway)\n"},
    CommissionCase{"VerifyOntoAnAddressThatAnswersForced", {"--address", "1,2"},
                   {"write", "--port", "{port}", "--address", "1", "--new-address", "2", "--verify", "--force"}, 0,
                   "address: 2\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n", ""},
    CommissionCase{"VerifySilentAfterTheAckSameLine", {"--silent-after-write"},
                   {"write", "--port", "{port}", "--temp-cal", "2.0", "--verify", "--timeout", "300"}, 3, "",
                   "movara-cli: no valid reply after the write (address 1, 9600 N 8 1) within 300 ms\n"},
    CommissionCase{"VerifyNeedsAnIndexInTheList", {},
                   {"write", "--port", "{port}", "--baud-index", "7", "--verify"}, 2, "",
                   "movara-cli: --baud-index must be between 0 and 4, not 7\n"},
    CommissionCase{"SettleWithoutVerify", {}, {"write", "--port", "{port}", "--settle", "50"}, 2, "",
                   "movara-cli: --settle goes with --verify\n"},
    CommissionCase{"CalibrateToTheReference", {"--temperature", "22.0", "--temp-cal", "0.5"},
                   {"calibrate", "--port", "{port}", "--temperature", "23.0", "--samples", "3", "--interval", "0.05", "--yes"}, 0,
                   "temperature-mean: 22.50\ntemperature-spread: 0.0\ntemperature-calibration-old: 0.5\n"
                   "temperature-calibration-new: 1.0\ntemperature-expected: 23.00\n"
                   "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 1.0\n"
                   "humidity-calibration: 0.0\nversion: 0105\n"
                   "temperature-mean-after: 23.00\ntemperature-distance: 0.00\n", ""},
    CommissionCase{"CalibrateBoth", {"--temperature", "-5.0", "--humidity", "40.0"},
                   {"calibrate", "--port", "{port}", "--temperature", "-4.0", "--humidity", "38.5", "--samples", "2",
                    "--interval", "0", "--yes"}, 0,
                   "temperature-mean: -5.00\ntemperature-spread: 0.0\ntemperature-calibration-old: 0.0\n"
                   "temperature-calibration-new: 1.0\ntemperature-expected: -4.00\n"
                   "humidity-mean: 40.00\nhumidity-spread: 0.0\nhumidity-calibration-old: 0.0\n"
                   "humidity-calibration-new: -1.5\nhumidity-expected: 38.50\n"
                   "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 1.0\n"
                   "humidity-calibration: -1.5\nversion: 0105\n"
                   "temperature-mean-after: -4.00\ntemperature-distance: 0.00\n"
                   "humidity-mean-after: 38.50\nhumidity-distance: 0.00\n", ""},
    CommissionCase{"CalibrateOutOfRange", {"--temperature", "-2000"},
                   {"calibrate", "--port", "{port}", "--temperature", "2000", "--samples", "1", "--yes"}, 2, "",
                   "movara-cli: the temperature calibration would be 4000.0, outside the register's range "
                   "(-3276.8 .. 3276.7); nothing written\n"},
    CommissionCase{"CalibrateRefusesNoise", {"--jitter", "1", "--seed", "3"},
                   {"calibrate", "--port", "{port}", "--temperature", "20", "--samples", "5", "--interval", "0", "--yes"}, 5, "",
                   "movara-cli: temperature readings are not steady"},
    CommissionCase{"CalibrateRefusesDrift", {"--drift", "120"},
                   {"calibrate", "--port", "{port}", "--temperature", "20", "--samples", "3", "--interval", "0.3", "--yes"}, 5, "",
                   "movara-cli: temperature readings are not steady"},
    CommissionCase{"CalibrateNoDevice", {"--silent"},
                   {"calibrate", "--port", "{port}", "--temperature", "20", "--yes", "--timeout", "200"}, 3, "",
                   "movara-cli: no valid reply to the settings read within 200 ms\n"},
    CommissionCase{"CalibrateNoTerminal", {}, {"calibrate", "--port", "{port}", "--temperature", "20"}, 2, "",
                   "movara-cli: calibrate asks before it writes, and there is no terminal to ask on: give --yes\n"},
    CommissionCase{"CalibrateNeedsReference", {}, {"calibrate", "--port", "{port}", "--yes"}, 2, "",
                   "movara-cli: calibrate: --temperature REF is required (the reference instrument's reading)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same facts as the text report, in one line. The baud rate is a number, but the version is a
// string, because 0105 would lose its leading zero as a number.
TEST(Scan, JsonOneObjectPerDevice)
{
    SimProcess sim(Sim({}));
    const ProcessResult r = RunProcess(Cli({"scan", "--port", "{port}", "--json"}, sim.Port()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "{\"port\": \"" + sim.Port() + "\", \"baud\": 9600, \"parity\": \"N 8 1\", \"address\": 1, "
                     "\"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
                     "\"humidity-calibration\": 0.0, \"version\": \"0105\"}\n");
}

// Several devices share the line, so a question to all of them would make the answers collide, as
// in ScanCollidingAnswers. With a list of addresses they are asked in turn, and the silent one is
// passed over without ending the scan.
TEST(Scan, BusOfThreeOneSilent)
{
    // The calibrations belong to the addresses in order: 0.5 to device 1, 0 to device 4 and -1.5
    // to device 9. They show that the two reports are not the same device twice.
    SimProcess sim(Sim({"--address", "1,4,9", "--silent-address", "4", "--temp-cal", "0.5,0,-1.5"}));
    // The range holds addresses with no device as well. One rate and one parity keep the time
    // spent on them short.
    const ProcessResult r =
        RunProcess(Cli({"scan", "--port", "{port}", "--address", "1-10", "--baud", "9600", "--parity", "N"}, sim.Port()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string port = "port: " + sim.Port() + "\n";
    // Devices appear in address order, separated by a blank line, and the port line is repeated
    // for each so that a block can be read on its own.
    EXPECT_EQ(r.out, port + Found("9600", "N 8 1", "address: 1\nbaud-index: 3\nparity-index: 0\n"
                                                   "temperature-calibration: 0.5\nhumidity-calibration: 0.0\nversion: 0105\n")
                         + "\n" + port
                         + Found("9600", "N 8 1", "address: 9\nbaud-index: 3\nparity-index: 0\n"
                                                  "temperature-calibration: -1.5\nhumidity-calibration: 0.0\nversion: 0105\n"));
    // An address that does not answer is normal in a scan and must not produce a message.
    EXPECT_EQ(r.err, "");
}

// The requests in the log: the time of the first byte (ms) and the master's line ("9600 N").
struct LoggedRequest {
    // Just differences between these times are used, so it does not matter where the log starts
    // counting.
    double ms;
    std::string line;
};
// Takes from a log line the number before its first space and the text between " @" and the next "
// (". A file that cannot be opened gives an empty list, which the caller's comparison then
// catches.
std::vector<LoggedRequest> LoggedRequests(const std::string& path)
{
    std::vector<LoggedRequest> requests;
    std::ifstream log(path);
    std::string text;
    while (std::getline(log, text)) {
        // Answered or ignored (sent at a rate or parity the device is not at): a request either way.
        const bool request = text.find(" RX: ") != std::string::npos || text.find(" IGNORED: ") != std::string::npos;
        // The marker in front of the line setting. Lines without it are skipped, even if they
        // record a request.
        const std::size_t at = text.find(" @");
        // The length leaves out the two characters of the marker: with " @" at 30 and " (" at 38,
        // six characters remain, as in "9600 N".
        if (request && at != std::string::npos)
            requests.push_back({std::stod(text.substr(0, text.find(' '))), text.substr(at + 2, text.find(" (", at) - at - 2)});
    }
    return requests;
}

// Follows a full scan from the device's side: which line settings are tried, in what order, and
// how long each is given.
TEST(Scan, SweepOrderAndWaitsInTheLog)
{
    const movara::test::TestDir dir("cli-scan");
    const std::string path = dir.Path("sim.log");
    {
        // A silent device makes the scan go through the whole list. The block ends the simulator
        // before its log is read.
        SimProcess sim(Sim({"--silent", "--log", path}));
        // Exit 3 belongs to the test: a device found early would cut the sweep short and leave too
        // few requests to compare.
        EXPECT_EQ(RunProcess(Cli({"scan", "--port", "{port}"}, sim.Port())).exitStatus, 3);
    }
    const std::vector<LoggedRequest> requests = LoggedRequests(path);
    // A pseudo-terminal shows odd parity but not even: the even round looks like the first.
    const std::vector<std::string> rates{"9600", "19200", "4800", "2400", "1200"};
    // Five rates for one parity before the next parity starts, fifteen requests in all.
    std::vector<std::string> expected;
    for (const char* parity : {"N", "N", "O"}) {
        for (const std::string& rate : rates)
            expected.push_back(rate + " " + parity);
    }
    std::vector<std::string> seen;
    for (const LoggedRequest& r : requests)
        seen.push_back(r.line);
    // Has to stop the test on a mismatch: the loop below picks the wait by position, and front and
    // back need a request to exist.
    ASSERT_EQ(seen, expected);
    // Each attempt waits for the request and a find reply on the wire (15 characters of 11
    // bits) plus 100 ms, never the 1000 ms of a command's time-out.
    const std::map<std::string, double> waitMs{
        {"9600", 118}, {"19200", 109}, {"4800", 135}, {"2400", 169}, {"1200", 238}};
    // Each gap is off by how late the simulator read either request; over the whole sweep those
    // delays cancel out, so the sum is held to the waits more tightly than each gap.
    double waits = 0;
    // There is one gap fewer than requests: nothing follows the last one, so its wait cannot be
    // measured.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        // A gap belongs to the request before it, and the rates repeat every five requests. At
        // 9600 baud 165 bits take 17.2 ms, with 100 ms on top just under 118; at 1200 baud it is
        // 137.5 ms, so 238.
        const double wait = waitMs.at(rates[i % rates.size()]);
        const double gap = requests[i + 1].ms - requests[i].ms;
        // A little below the wait is allowed, because a late reading of the first request shortens
        // the gap.
        EXPECT_GT(gap, wait - 20) << "after " << requests[i].line;
        // The wide margin is for a busy machine. Even the longest gap, 238 + 250 = 488 ms, stays
        // well below the 1000 ms that would mean a command's time-out was used.
        EXPECT_LT(gap, wait + 250) << "after " << requests[i].line;
        waits += wait;
    }
    // One round of rates adds up to 769 ms; three rounds less the last wait of 238 make 2069, so
    // the sweep has to last at least 2064 ms.
    EXPECT_GE(requests.back().ms - requests.front().ms, waits - 5);
}

// Both the reading and the reference fit a register, but the correction of 4000.0 would be 40000
// tenths, above the limit of 32767.
TEST(Calibrate, OutOfRangeWritesNothing)
{
    SimProcess sim(Sim({"--temperature", "-2000"}));
    // Exit 2 alone does not show that the device was left alone, which is why its settings are
    // read afterwards.
    ASSERT_EQ(RunProcess(Cli({"calibrate", "--port", "{port}", "--temperature", "2000", "--samples", "1", "--yes"},
                             sim.Port())).exitStatus, 2);
    // Asks the same simulator through a new process. A calibration cut to the register's range and
    // written would show here.
    const ProcessResult s = RunProcess(Cli({"settings", "--port", "{port}"}, sim.Port()));
    EXPECT_EQ(s.out, kDefaultSettings);
}

// The child on a pseudo-terminal of its own, as a technician's shell runs it: stdin, stdout and
// stderr are the terminal.
class OnTerminal {
public:
    // Starts the program at once. The argument pointers refer to the caller's strings, which have
    // to live until execv has copied them, so for the length of this constructor.
    explicit OnTerminal(const std::vector<std::string>& argv)
    {
        std::vector<char*> args;
        // execv takes pointers to non-const characters for historical reasons but does not change
        // them. The array is built before the fork, so the child has nothing left to allocate.
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null pointer.
        args.push_back(nullptr);
        // Gives the child the slave side as its controlling terminal and as stdin, stdout and
        // stderr. It returns 0 in the child and -1 on failure, which leaves pid unfit for a
        // signal.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // Returns only on failure. The child then leaves with 127, as a shell does for a
            // command it cannot run, and never gets back into the test code.
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal()
    {
        // Covers a test that left early, without Finish. The check on pid matters: kill with -1
        // would reach every process this user may signal.
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Closed after the child is gone, so a running program does not lose its terminal first.
        if (master >= 0)
            close(master);
    }
    // Reads until the text has appeared (true) or the child closed the terminal or 20 s passed.
    bool WaitFor(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Searches everything read so far, including text from earlier calls, so a prompt that
        // came in together with the line before it is still found.
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p{master, POLLIN, 0};
            // Waits in slices of 100 ms, so that a child that prints nothing cannot hold the loop
            // past the deadline.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t got = read(master, buffer, sizeof buffer);
            // Once the child has closed its side, Linux reports an error on the master instead of
            // end of file, so both results mean the end of the output.
            if (got <= 0)
                return false;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Goes to the child's process directly, not through the terminal as a typed control character
    // would.
    void Signal(int signal) { kill(pid, signal); }
    // Arrives on the child's stdin as if typed; an answer needs its newline, since a terminal
    // hands over input by lines. The assertion ends just this function, not the test that called
    // it.
    void Type(const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Collects the rest of the output, waits for the child and returns its exit status, or -1 if a
    // signal killed it. Meant to be called once.
    int Finish()
    {
        // The programs print no null character, so the search is not expected to succeed and reads
        // on to the end. Reading comes before waiting, as a child with a full terminal buffer
        // could not exit.
        WaitFor(std::string(1, '\0')); // to the end of the output
        int status = 0;
        waitpid(pid, &status, 0);
        // From here on the process id may be given to another process, so the destructor must not
        // signal it.
        reaped = true;
        // The -1 keeps a death by signal apart from an exit: a test that expects 130 requires the
        // program to end by itself with that status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Seen() const { return seen; }

private:
    int master = -1;
    pid_t pid = -1;
    bool reaped = false;
    // Everything the terminal showed, stdout and stderr mixed. The terminal turns a newline into
    // "\r\n", so the tests search for pieces within one line.
    std::string seen;
};

// Runs the same command twice on one simulator, first with a refusal, then with consent. The order
// matters: a written calibration would spoil the comparison with the default settings.
TEST(Calibrate, AsksOnATerminal)
{
    SimProcess sim(Sim({"--temperature", "22.0"}));
    // No --yes here, so the command has to ask; without a terminal it would refuse, as in
    // CalibrateNoTerminal.
    const std::vector<std::string> args = Cli({"calibrate", "--port", "{port}", "--temperature", "23.0", "--samples", "2",
                                               "--interval", "0"}, sim.Port());
    {
        // A block of its own, so the first process and its terminal are gone before the second one
        // needs the port.
        OnTerminal declined(args);
        // The answer is typed after the prompt has appeared, so it cannot be taken for input that
        // came before the question.
        ASSERT_TRUE(declined.WaitFor("write the new calibration? [y/N] ")) << declined.Seen();
        declined.Type("n\n");
        // Saying no is a regular way to end, hence 0 and not an error status.
        EXPECT_EQ(declined.Finish(), 0);
        EXPECT_NE(declined.Seen().find("movara-cli: nothing written"), std::string::npos) << declined.Seen();
        EXPECT_EQ(RunProcess(Cli({"settings", "--port", "{port}"}, sim.Port())).out, kDefaultSettings);
    }
    OnTerminal accepted(args);
    // The proposed value has to be on screen before the question, so the user knows what is being
    // agreed to: 0.0 + 23.0 - 22.0 = 1.0.
    ASSERT_TRUE(accepted.WaitFor("temperature-calibration-new: 1.0")) << accepted.Seen();
    ASSERT_TRUE(accepted.WaitFor("[y/N] ")) << accepted.Seen();
    accepted.Type("y\n");
    EXPECT_EQ(accepted.Finish(), 0) << accepted.Seen();
    // Measured anew after the write: the device now adds 1.0 to its 22.0 and meets the reference.
    EXPECT_NE(accepted.Seen().find("temperature-mean-after: 23.00"), std::string::npos) << accepted.Seen();
}

// An interrupt at the question has to count as a refusal, but with a status of its own.
TEST(Calibrate, CtrlCAtThePromptWritesNothing)
{
    SimProcess sim(Sim({"--temperature", "22.0"}));
    OnTerminal asked(Cli({"calibrate", "--port", "{port}", "--temperature", "23.0", "--samples", "1"}, sim.Port()));
    ASSERT_TRUE(asked.WaitFor("[y/N] ")) << asked.Seen();
    // Sent after the prompt is seen, so it meets the program while it waits for an answer, not
    // during the measurement.
    asked.Signal(SIGINT);
    // 128 plus 2, the number of SIGINT, as shells report it. A program killed outright by the
    // signal would give -1 here.
    EXPECT_EQ(asked.Finish(), 130);
    // The port must be free again after the interrupt, or this read would fail as well.
    EXPECT_EQ(RunProcess(Cli({"settings", "--port", "{port}"}, sim.Port())).out, kDefaultSettings);
}

// Needs a terminal for the progress line to appear. In runs through RunProcess, such as
// BusOfThreeOneSilent, stderr has to stay empty.
TEST(Scan, ProgressOnATerminalOnly)
{
    SimProcess sim(Sim({"--silent"}));
    OnTerminal scan(Cli({"scan", "--port", "{port}", "--baud", "9600,1200", "--parity", "N"}, sim.Port()));
    // Finish reads to the end of the output, so the searches below see the whole run and need no
    // waiting of their own. Exit 3, as nothing answers.
    EXPECT_EQ(scan.Finish(), 3);
    // One line rewritten in place, and wiped before the result.
    EXPECT_NE(scan.Seen().find("\r\033[K9600 N 8 1 (1 of 2), 0 found, 0.4 s left"), std::string::npos) << scan.Seen();
    // The remaining time is the sum of the waits still to come: 238 ms at 1200 baud shows as 0.2
    // s, and with the 118 ms at 9600 before it 356 ms, shown as 0.4 s.
    EXPECT_NE(scan.Seen().find("\r\033[K1200 N 8 1 (2 of 2), 0 found, 0.2 s left"), std::string::npos) << scan.Seen();
    // The carriage return and the erase sequence stand directly before the message, so no rest of
    // the progress line is left behind it.
    EXPECT_NE(scan.Seen().find("\r\033[Kmovara-cli: no device found at 2 line settings"), std::string::npos) << scan.Seen();
}

// A scan over 247 addresses and five rates runs for long, and the device at address 3 is found
// near its start, which leaves ample time for the interrupt.
TEST(Scan, InterruptKeepsWhatWasFound)
{
    SimProcess sim(Sim({"--address", "3"}));
    Child scan(Cli({"scan", "--port", "{port}", "--address", "1-247", "--parity", "N"}, sim.Port()));
    // The version is the last line of a device's report, so the signal cannot come in the middle
    // of the block checked below.
    ASSERT_TRUE(scan.WaitForOutput([](const std::string& out) { return out.find("version: 0105\n") != std::string::npos; },
                                   20000));
    scan.Signal(SIGINT);
    const ProcessResult r = scan.Finish();
    // An interrupted scan ends with 130 even though it has found a device, so a script can tell it
    // from a complete one.
    EXPECT_EQ(r.exitStatus, 130);
    // Compares the start of the output; the report has to be there although the scan did not
    // finish.
    EXPECT_EQ(r.out.rfind("port: " + sim.Port() + "\nbaud: 9600\nparity: N 8 1\naddress: 3\n", 0), 0u) << r.out;
    // The interrupt itself is not reported as an error, and no "no device found" message may
    // follow.
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace movara::cli::test
