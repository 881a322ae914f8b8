// The live commands through the real binary against movara-sim on a pseudo-terminal.

#include "ChildProcess.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace movara::cli::test {
namespace {

// Builds an argument list for movara-cli: an element that is exactly "{port}" becomes the given
// port, then the program path goes in front. A "{port}" inside a longer string would stay as it
// is. Tests that name a fixed path pass an empty port, as they have nothing to replace.
std::vector<std::string> WithPort(std::vector<std::string> args, const std::string& port)
{
    for (std::string& a : args) {
        // The whole element is compared, so the option and its value have to be two separate
        // elements in a row.
        if (a == "{port}")
            a = port;
    }
    // The program path becomes argv[0], so callers start their lists with the subcommand.
    args.insert(args.begin(), MOVARA_CLI_PATH);
    return args;
}

// Takes the list by value, so putting the simulator's path in front leaves the case row it came
// from unchanged.
std::vector<std::string> SimArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), MOVARA_SIM_PATH);
    return args;
}

// One run of a command against a fresh simulator. Rows are filled by position, so a new or moved
// field has to be followed through the whole table.
struct LiveCase {
    const char* name;
    // Options of the simulator. With none, the rows expect a device at address 1, 9600 baud,
    // reading 23.5 and 56.0.
    std::vector<std::string> sim;
    std::vector<std::string> cli; // "{port}" stands for the simulator's pseudo-terminal
    // The rows use 0 for success, 1 for an exception reply, 2 for refused usage and 3 for no valid
    // reply. The LivePort tests add 4, for a port that cannot be opened.
    int exitStatus;
    // Compared exactly, trailing newline included. Empty means that nothing may be printed on
    // stdout.
    std::string out;
    std::string err; // exact
};

// Short CTest names: the row is shown by its name.
void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

// Holds no state of its own: the simulator is created in the test body, so a row that writes
// settings cannot change what the next row reads.
class LiveCommand : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveCommand, OutputAndExitStatus)
{
    const LiveCase& c = GetParam();
    // Has to exist before the command line is built, because the name of its pseudo-terminal is
    // known only once it runs. It stays up until the end of the test.
    SimProcess sim(SimArgs(c.sim));
    const ProcessResult r = RunProcess(WithPort(c.cli, sim.Port()));
    // Three separate checks that do not stop the test, so a wrong exit status is reported together
    // with the text that explains it.
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The settings report of a simulator started without options. The version keeps four digits:
// firmware 7 is expected as 0007 further down.
const std::string kDefaultSettings =
    "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
    "humidity-calibration: 0.0\nversion: 0105\n";

INSTANTIATE_TEST_SUITE_P(Cases, LiveCommand, ::testing::Values(
    LiveCase{"Find", {}, {"find", "--port", "{port}"}, 0, "address: 1\n", ""},
    LiveCase{"FindAsksAnyAddress", {"--address", "7"}, {"find", "--port", "{port}"}, 0, "address: 7\n", ""},
    LiveCase{"FindRefusesAddress", {}, {"find", "--port", "{port}", "--address", "5"}, 2, "",
             "movara-cli: find does not take --address\n"},
    LiveCase{"Read", {}, {"read", "--port", "{port}"}, 0, "temperature: 23.5\nhumidity: 56.0\n", ""},
    LiveCase{"Settings", {}, {"settings", "--port", "{port}"}, 0, kDefaultSettings, ""},
    LiveCase{"ReadOtherDevice",
             {"--address", "9", "--temperature", "-5", "--humidity", "12.3", "--temp-cal", "0.5", "--hum-cal", "-1"},
             {"read", "--port", "{port}", "--address", "$09"}, 0, "temperature: -4.5\nhumidity: 11.3\n", ""},
    LiveCase{"SettingsOtherDevice",
             {"--address", "9", "--temp-cal", "0.5", "--hum-cal", "-1", "--firmware", "7", "--baud", "19200"},
             {"settings", "--port", "{port}", "--address", "9", "--baud", "19200", "--parity", "E"}, 0,
             "address: 9\nbaud-index: 4\nparity-index: 0\ntemperature-calibration: 0.5\n"
             "humidity-calibration: -1.0\nversion: 0007\n", ""},
    LiveCase{"SettingsJson", {}, {"settings", "--json", "--port", "{port}"}, 0,
             "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
             "\"humidity-calibration\": 0.0, \"version\": \"0105\"}\n", ""},
    LiveCase{"VerboseLogsTraffic", {}, {"read", "--port", "{port}", "-v"}, 0, "temperature: 23.5\nhumidity: 56.0\n",
             "TX: 01 03 00 00 00 02 C4 0B\nRX: 01 03 04 00 EB 02 30 8B 73\n"},
    LiveCase{"SplitReply", {"--split", "3:60"}, {"read", "--port", "{port}", "-v"}, 0,
             "temperature: 23.5\nhumidity: 56.0\n", "TX: 01 03 00 00 00 02 C4 0B\nRX: 01 03 04 00 EB 02 30 8B 73\n"},
    LiveCase{"SplitSettingsReply", {"--split", "10:60"}, {"settings", "--port", "{port}"}, 0, kDefaultSettings, ""},
    // Noise never reaches the log or the output; a retry covers the rare scheduling hiccup
    // that runs the noise into the reply.
    LiveCase{"NoiseOnTheLine", {"--noise", "--seed", "7"}, {"settings", "--port", "{port}", "--retries", "3"}, 0,
             kDefaultSettings, ""},
    LiveCase{"Exception", {"--exception", "2"}, {"read", "--port", "{port}"}, 1, "exception: 2\n", ""},
    LiveCase{"ExceptionJson", {"--exception", "4"}, {"settings", "--port", "{port}", "--json"}, 1,
             "{\"exception\": 4}\n", ""},
    LiveCase{"ExceptionOnWrite", {"--exception", "2"},
             {"write", "--port", "{port}", "--new-address", "1", "--baud-index", "3", "--parity-index", "0",
              "--temp-cal", "0", "--hum-cal", "0"}, 1, "exception: 2\n", ""},
    // Values the registers cannot hold or the lists do not have are refused before anything is sent.
    LiveCase{"WriteBaudIndexOutsideList", {}, {"write", "--port", "{port}", "--baud-index", "9"}, 2, "",
             "movara-cli: --baud-index must be between 0 and 4, not 9\n"},
    LiveCase{"WriteParityIndexOutsideList", {}, {"write", "--port", "{port}", "--parity-index", "-1"}, 2, "",
             "movara-cli: --parity-index must be between 0 and 2, not -1\n"},
    LiveCase{"WriteNewAddressOutsideRange", {}, {"write", "--port", "{port}", "--new-address", "248"}, 2, "",
             "movara-cli: --new-address: '248' is outside 1..247\n"},
    LiveCase{"WriteNewAddressZero", {}, {"write", "--port", "{port}", "--new-address", "0"}, 2, "",
             "movara-cli: --new-address: '0' is the broadcast address, to which no device replies: use 1..247\n"},
    LiveCase{"WriteCalibrationTooHigh", {}, {"write", "--port", "{port}", "--temp-cal", "9999"}, 2, "",
             "movara-cli: --temp-cal must be between -3276.8 and 3276.7, not 9999\n"},
    LiveCase{"WriteCalibrationTooLow", {}, {"write", "--port", "{port}", "--hum-cal", "-3276.9"}, 2, "",
             "movara-cli: --hum-cal must be between -3276.8 and 3276.7, not -3276.9\n"},
    LiveCase{"WriteCalibrationAtTheLimits", {},
             {"write", "--port", "{port}", "--temp-cal", "3276.7", "--hum-cal", "-3276.8", "--json"}, 0,
             "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 3276.7, "
             "\"humidity-calibration\": -3276.8}\n", ""},
    LiveCase{"TimeoutSilent", {"--silent"}, {"read", "--port", "{port}", "--timeout", "300"}, 3, "",
             "movara-cli: no valid reply within 300 ms\n"},
    LiveCase{"TimeoutWrongAddress", {}, {"settings", "--port", "{port}", "--address", "2", "--timeout", "200"}, 3, "",
             "movara-cli: no valid reply within 200 ms\n"},
    LiveCase{"RetriesResend", {"--silent"}, {"read", "--port", "{port}", "--timeout", "100", "--retries", "2", "-v"}, 3,
             "", "TX: 01 03 00 00 00 02 C4 0B\nTX: 01 03 00 00 00 02 C4 0B\nTX: 01 03 00 00 00 02 C4 0B\n"
                 "movara-cli: no valid reply within 100 ms (3 attempts)\n"},
    // Find expects nothing of its own: a reply from the device's own address is not accepted.
    LiveCase{"FindOwnAddressReplyNotAccepted", {"--reply-address", "own"}, {"find", "--port", "{port}", "--timeout", "200"},
             3, "", "movara-cli: no valid reply within 200 ms\n"},
    LiveCase{"WriteAllFieldsNoReadFirst", {},
             {"write", "--port", "{port}", "--new-address", "1", "--baud-index", "3", "--parity-index", "0",
              "--temp-cal", "2.5", "--hum-cal", "-1.0", "-v"}, 0,
             "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 2.5\nhumidity-calibration: -1.0\n",
             "TX: 01 10 00 64 00 05 0A 00 01 00 03 00 00 00 19 FF F6 4A BD\nRX: 01 10 00 64 00 05 41 D5\n"},
    LiveCase{"WriteOneFieldReadsFirst", {"--hum-cal", "-1"}, {"write", "--port", "{port}", "--temp-cal", "2.5", "-v"}, 0,
             "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 2.5\nhumidity-calibration: -1.0\n",
             "TX: 01 03 00 64 00 06 84 17\nRX: 01 03 0C 00 01 00 03 00 00 00 00 FF F6 00 69 93 74\n"
             "TX: 01 10 00 64 00 05 0A 00 01 00 03 00 00 00 19 FF F6 4A BD\nRX: 01 10 00 64 00 05 41 D5\n"},
    LiveCase{"WriteJson", {}, {"write", "--port", "{port}", "--hum-cal", "1.5", "--json"}, 0,
             "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.0, "
             "\"humidity-calibration\": 1.5}\n", ""},
    // Bad usage: the conversion's own text, exit 2, nothing on stdout.
    LiveCase{"MissingPort", {}, {"read"}, 2, "", "movara-cli: --port PORT is required\n"},
    LiveCase{"BadAddress", {}, {"read", "--port", "{port}", "--address", "zz"}, 2, "",
             "movara-cli: --address: 'zz' is not a list of addresses such as 1,5,9-12\n"},
    LiveCase{"BadParity", {}, {"read", "--port", "{port}", "--parity", "X"}, 2, "",
             "movara-cli: --parity: 'X' is not one of N, O or E\n"},
    LiveCase{"BadTimeout", {}, {"read", "--port", "{port}", "--timeout", "0"}, 2, "",
             "movara-cli: --timeout must be at least 1, not 0\n"},
    LiveCase{"BadCalibration", {}, {"write", "--port", "{port}", "--temp-cal", "1,5"}, 2, "",
             "movara-cli: '1,5' is not a valid floating point value\n"},
    LiveCase{"WriteOptionOnRead", {}, {"read", "--port", "{port}", "--temp-cal", "1"}, 2, "",
             "movara-cli: read does not take --temp-cal\n"},
    LiveCase{"MonitorOptionOnSettings", {}, {"settings", "--port", "{port}", "--count", "1"}, 2, "",
             "movara-cli: settings does not take --count\n"},
    LiveCase{"UnknownOption", {}, {"read", "--port", "{port}", "--frobnicate"}, 2, "",
             "movara-cli: unknown option '--frobnicate'\n"},
    LiveCase{"StrayArgument", {}, {"settings", "--port", "{port}", "1"}, 2, "",
             "movara-cli: settings: unexpected argument '1'\n"},
    LiveCase{"MonitorCsvAndJson", {}, {"monitor", "--port", "{port}", "--csv", "--json"}, 2, "",
             "movara-cli: --csv and --json cannot be combined\n"},
    LiveCase{"MonitorBadCount", {}, {"monitor", "--port", "{port}", "--count", "0"}, 2, "",
             "movara-cli: --count must be at least 1, not 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The write request carries all five settings, so the four not named have to come from a read made
// first. Sending defaults for them instead would wipe the calibrations set here.
TEST(LiveWrite, OneFieldKeepsTheOthers)
{
    // Both calibrations differ from the default 0.0 and from each other, so a lost value and a
    // swapped pair would both show up.
    SimProcess sim(SimArgs({"--temp-cal", "0.5", "--hum-cal", "-1.0"}));
    const ProcessResult w = RunProcess(WithPort({"write", "--port", "{port}", "--parity-index", "2"}, sim.Port()));
    EXPECT_EQ(w.exitStatus, 0) << w.err;
    // A second process reads the settings back from the same simulator, so the check does not rest
    // on what the write command printed.
    const ProcessResult r = RunProcess(WithPort({"settings", "--port", "{port}"}, sim.Port()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Parity index 2 is the one change; address, baud index and both calibrations are those from
    // before the write.
    EXPECT_EQ(r.out, "address: 1\nbaud-index: 3\nparity-index: 2\ntemperature-calibration: 0.5\n"
                     "humidity-calibration: -1.0\nversion: 0105\n");
}

// Writes the address in hexadecimal and reads with it in decimal: 0x20 is 32, so both notations
// have to reach the same device.
TEST(LiveWrite, NewAddressAnswersThere)
{
    // One simulator serves both commands, since the new address exists only there. A fresh one
    // would answer at address 1.
    SimProcess sim(SimArgs({}));
    // Stops the test on failure: without the new address the read at 32 could only run into its
    // time-out.
    ASSERT_EQ(RunProcess(WithPort({"write", "--port", "{port}", "--new-address", "0x20"}, sim.Port())).exitStatus, 0);
    const ProcessResult r = RunProcess(WithPort({"read", "--port", "{port}", "--address", "32"}, sim.Port()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "temperature: 23.5\nhumidity: 56.0\n");
}

// A command line with one good and one bad value has to be refused as a whole, before a byte goes
// out. The simulator's log is the witness.
TEST(LiveWrite, BadTextSendsNothing)
{
    // Declared outside the inner block, so the log's directory outlasts the simulator that writes
    // to it.
    const movara::test::TestDir dir("cli-write");
    const std::string log = dir.Path("sim.log");
    {
        // The block destroys the simulator before the log is opened below, so the file is read
        // after its writer is done.
        SimProcess sim(SimArgs({"--log", log}));
        // The baud index is valid and comes first; the text "x" for the humidity calibration is
        // not a number. Acting on options one by one would already have sent something.
        const ProcessResult r =
            RunProcess(WithPort({"write", "--port", "{port}", "--baud-index", "1", "--hum-cal", "x"}, sim.Port()));
        EXPECT_EQ(r.exitStatus, 2);
        // The same simulator still answers, and its log holds only that request.
        EXPECT_EQ(RunProcess(WithPort({"find", "--port", "{port}"}, sim.Port())).exitStatus, 0);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Both the settings read that comes before a partial write and the write itself would start
    // with address 01, so this one search rules out both.
    EXPECT_EQ(text.str().find("RX: 01"), std::string::npos) << text.str();
    // The find request goes to address FF and asks for one register at 00 64. Finding it proves
    // that the log was being written; without it, an empty log would pass the check above.
    EXPECT_NE(text.str().find("RX: FF 03 00 64 00 01 D0 0B"), std::string::npos) << text.str();
}

// Needs no simulator: the path must not exist, and the command has to report the system's own
// reason for it.
TEST(LivePort, MissingDeviceExit4)
{
    const ProcessResult r = RunProcess(WithPort({"read", "--port", "/tmp/movara-no-such-tty"}, ""));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "movara-cli: cannot open /tmp/movara-no-such-tty: No such file or directory\n");
}

// /dev/null exists and can be opened, so the refusal has to come from its not being a terminal,
// not from the open itself.
TEST(LivePort, NotASerialDeviceExit4)
{
    const ProcessResult r = RunProcess(WithPort({"monitor", "--port", "/dev/null"}, ""));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("movara-cli: cannot open /dev/null: ", 0), 0u) << r.err;
}

// Makes a real terminal node unreadable by setting its mode to 0, then checks the error and the
// hint on how to join the group that owns the port.
TEST(LivePort, PermissionDeniedNamesTheGroup)
{
    // Both ends stay open until the command has run: the node disappears when the master closes,
    // and the error would then be a missing file instead of a denied one.
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Keeps the node's mode, so that it can be put back after the run.
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0);
    ASSERT_EQ(chmod(name, 0), 0);
    RunOptions options;
    // The superuser is not bound by file modes, so without this option mode 0 would refuse nothing
    // when the tests run as root.
    options.withoutFileModeOverride = true;
    const ProcessResult r = RunProcess(WithPort({"read", "--port", name}, ""), options);
    // st_mode also holds the file type; the mask keeps just the permission bits that chmod takes.
    // A terminal with 020620 gets 0620 back.
    chmod(name, st.st_mode & 07777);
    close(slave);
    close(master);
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "");
    // Searched for, not compared whole, since the hint that follows holds a group name that
    // differs between systems.
    EXPECT_NE(r.err.find(std::string("movara-cli: cannot open ") + name + ": Permission denied"), std::string::npos)
        << r.err;
    // Both forms of the hint, with the user's own name (root's shell would expand $USER in su -c).
    const struct passwd* pw = getpwuid(getuid());
    // getpwuid returns null for a user id without a password entry, as can happen in a container;
    // pw_name is read on the next line.
    ASSERT_NE(pw, nullptr);
    // The capture stands for the group name and stops at a space or a quote, so it cannot run on
    // into the user name or past the end of the quoted command.
    const std::string usermod = std::string("usermod -aG ([^ ']+) ") + pw->pw_name;
    // The same command has to appear twice, quoted for su -c and bare for sudo, with the user name
    // written out both times.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("group as root, su -c '" + usermod + "' or sudo " + usermod + ",")))
        << r.err;
    // The first newline has to be the last character, so the hint may not wrap onto a second line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// One process keeps the port while a second one tries to open it; the second has to fail at once
// with exit 4 instead of sharing the line.
TEST(LivePort, HeldByAnotherProgramExit4)
{
    SimProcess sim(SimArgs({"--silent"}));
    // Without --count the monitor runs until it is signalled, and the short time-out brings its
    // first output line soon.
    Child holder(WithPort({"monitor", "--port", "{port}", "--timeout", "50"}, sim.Port()));
    // A printed "timeout" proves that the holder has opened the port and used it. Starting the
    // reader earlier would be a race over who opens it first.
    ASSERT_TRUE(holder.WaitForOutput([](const std::string& out) { return out.find("timeout\n") != std::string::npos; },
                                     20000));
    const ProcessResult r = RunProcess(WithPort({"read", "--port", "{port}"}, sim.Port()));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open " + sim.Port()), std::string::npos) << r.err;
    holder.Signal(SIGTERM);
    // It never had a reading: exit 3.
    EXPECT_EQ(holder.Finish().exitStatus, 3);
}

// A test process that dies (a crash, a runner's time-out) takes its simulator with it.
TEST(LiveHarness, SimulatorEndsWithTheTestProcess)
{
    // Carries the simulator's process id from the forked process to this one, which has no other
    // way to learn it.
    int link[2];
    ASSERT_EQ(pipe(link), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    // This branch must never return: the forked copy would carry on with the rest of the test run.
    // It ends through _exit, which also skips exit handlers and buffers copied by the fork.
    if (test == 0) {
        close(link[0]);
        try {
            SimProcess sim(SimArgs({}));
            // The newline marks the end of the number. The pipe stays open while this process
            // waits, so its closing cannot serve as the mark.
            const std::string line = std::to_string(sim.Process().Pid()) + "\n";
            if (write(link[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(1);
            // pause returns after a handled signal, hence the loop. Leaving the block would run
            // the simulator's destructor and end it the normal way, which is not what is tested
            // here.
            for (;;)
                pause();
        } catch (...) {
        }
        _exit(1);
    }
    // With its own copy of the write end open, the parent would never see the end of the pipe if
    // the child exits early, and the read below would hang.
    close(link[1]);
    std::string text;
    char c = 0;
    // Reads byte by byte and stops at the newline, since a read to the end of the pipe would block
    // for as long as the child lives.
    while (read(link[0], &c, 1) == 1 && c != '\n')
        text += c;
    close(link[0]);
    // Empty when the child failed before it could write; std::stol would throw on that.
    ASSERT_FALSE(text.empty());
    const pid_t simulator = static_cast<pid_t>(std::stol(text));
    // SIGKILL cannot be caught, so no destructor or handler of the test process gets a chance to
    // stop the simulator.
    kill(test, SIGKILL);
    // Waits until the process is really gone, and reaps it, before the simulator is given its time
    // to end.
    waitpid(test, nullptr, 0);
    // The simulator is asked by its process, not by its pseudo-terminal's node, which tests
    // running beside this one may be given again at once. Once its parent is gone it is
    // reaped by init; until then it is a zombie, which is dead too.
    auto alive = [simulator] {
        std::ifstream stat("/proc/" + std::to_string(simulator) + "/stat");
        // The file starts like "123 (movara-sim) S": id, name, state. Splitting at blanks works
        // because the name holds none; a blank in it would shift the state.
        std::string pid, name, state;
        // The stat file vanishes with the process, so a failed open or read counts as gone.
        if (!(stat >> pid >> name >> state))
            return false;
        return state != "Z" && state != "X";
    };
    // Ending takes the simulator a moment, so it is polled every 10 ms for up to 10 s. The steady
    // clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive() && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_FALSE(alive()) << "movara-sim " << simulator << " outlived its test process";
}

// Local time with its offset: 2026-12-22T14:03:07.123+01:00
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// Splits at newlines and drops them. A last piece without a newline counts as a line too, so
// "a\nb" gives two; a caller that cares whether the last line is whole has to look at the text
// itself.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One run that prints readings. Output lines are matched as regexes because they carry the time of
// the reading; the number of lines is exact.
struct MonitorCase {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> cli;
    std::vector<std::string> lines; // regexes; kStamp goes before those that start with ' ' or ','
    int exitStatus = 0;
    // Matched against the whole of stderr, so the empty default demands that nothing is written
    // there.
    std::string summary = {}; // regex of the summary line on stderr
};

// One reading in JSON, of the device at address 1, as a regex.
std::string JsonReading(const std::string& temperature, const std::string& humidity, const std::string& status)
{
    // The values go into the regex as they are, so callers escape the dots themselves. A failed
    // reading is passed as null for both values, with the reason in the status.
    return R"(\{"time": ")" + kStamp + R"(", "address": 1, "name": null, "temperature": )" + temperature
           + R"(, "humidity": )" + humidity + R"(, "status": ")" + status + R"("\})";
}

// Short CTest names: the row is shown by its name.
void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

// The one line a monitor ends with on stderr.
std::string Summary(int requests, int replies, int timeouts, int exceptions, bool times)
{
    // The zero counts for rejected replies and stray bytes are fixed, so one damaged frame fails
    // the row. Response times vary and match as numbers with one decimal. With nothing but
    // time-outs there is no time to show and "-/-/-" is expected; an exception reply does have
    // one.
    return "summary: requests " + std::to_string(requests) + ", replies " + std::to_string(replies) + ", timeouts "
           + std::to_string(timeouts) + ", exceptions " + std::to_string(exceptions)
           + ", rejected 0 \\(bad checksum 0, wrong address 0, wrong length 0\\), stray bytes dropped 0, response min/mean/max "
           + (times ? R"(\d+\.\d/\d+\.\d/\d+\.\d)" : "-/-/-") + " ms\n";
}

// Used for monitor and for read --json, which prints a reading in the same shape.
class Monitor : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(Monitor, OneLinePerReading)
{
    const MonitorCase& c = GetParam();
    SimProcess sim(SimArgs(c.sim));
    const ProcessResult r = RunProcess(WithPort(c.cli, sim.Port()));
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    // The whole of stderr has to match, so an extra message beside the summary fails the row.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.summary))) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Stops here on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // " timeout" and ",,,timeout" get the stamp in front. The CSV header starts with a letter
        // and has no time, and a JSON line starts with an escaped brace and already holds its
        // stamp.
        const bool afterStamp = c.lines[i][0] == ' ' || c.lines[i][0] == ',';
        const std::string pattern = afterStamp ? kStamp + c.lines[i] : c.lines[i];
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i];
    }
}

// The exit status tells the two commands apart: a monitor that got no reading at all ends with 3,
// for exceptions as for time-outs, while a single read ends with 1 on an exception. In the summary
// an exception is not counted as a reply: two of them give 2 requests and 0 replies.
INSTANTIATE_TEST_SUITE_P(Cases, Monitor, ::testing::Values(
    MonitorCase{"Readings", {}, {"monitor", "--port", "{port}", "--count", "3", "--interval", "0.05"},
                {" temperature: 23\\.5 humidity: 56\\.0", " temperature: 23\\.5 humidity: 56\\.0",
                 " temperature: 23\\.5 humidity: 56\\.0"}, 0, Summary(3, 3, 0, 0, true)},
    MonitorCase{"Csv", {"--temperature", "-3.5"}, {"monitor", "--port", "{port}", "--count", "2", "--interval", "0", "--csv"},
                {"time,temperature,humidity,status", ",-3\\.5,56\\.0,ok", ",-3\\.5,56\\.0,ok"}, 0, Summary(2, 2, 0, 0, true)},
    MonitorCase{"Json", {}, {"monitor", "--port", "{port}", "--count", "1", "--json"},
                {JsonReading("23\\.5", "56\\.0", "ok")}, 0, Summary(1, 1, 0, 0, true)},
    MonitorCase{"JsonTimeouts", {"--silent"},
                {"monitor", "--port", "{port}", "--count", "2", "--interval", "0", "--timeout", "100", "--json"},
                {JsonReading("null", "null", "timeout"), JsonReading("null", "null", "timeout")}, 3,
                Summary(2, 0, 2, 0, false)},
    MonitorCase{"JsonExceptions", {"--exception", "4"}, {"monitor", "--port", "{port}", "--count", "1", "--json"},
                {JsonReading("null", "null", "exception 4")}, 3, Summary(1, 0, 0, 1, true)},
    // read --json prints a reading in the same shape, a failed one too.
    MonitorCase{"ReadJson", {}, {"read", "--port", "{port}", "--json"}, {JsonReading("23\\.5", "56\\.0", "ok")}, 0, ""},
    MonitorCase{"ReadJsonSilent", {"--silent"}, {"read", "--port", "{port}", "--json", "--timeout", "100"},
                {JsonReading("null", "null", "timeout")}, 3, "movara-cli: no valid reply within 100 ms\n"},
    MonitorCase{"ReadJsonException", {"--exception", "2"}, {"read", "--port", "{port}", "--json"},
                {JsonReading("null", "null", "exception 2")}, 1, ""},
    MonitorCase{"Timeouts", {"--silent"}, {"monitor", "--port", "{port}", "--count", "2", "--interval", "0", "--timeout", "100"},
                {" timeout", " timeout"}, 3, Summary(2, 0, 2, 0, false)},
    MonitorCase{"TimeoutsCsv", {"--silent"},
                {"monitor", "--port", "{port}", "--count", "1", "--timeout", "100", "--csv"},
                {"time,temperature,humidity,status", ",,,timeout"}, 3, Summary(1, 0, 1, 0, false)},
    MonitorCase{"Exceptions", {"--exception", "4"}, {"monitor", "--port", "{port}", "--count", "2", "--interval", "0"},
                {" exception: 4", " exception: 4"}, 3, Summary(2, 0, 0, 2, true)}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the signal number that ends the monitor.
class MonitorStop : public ::testing::TestWithParam<int> {};

TEST_P(MonitorStop, StopsOnSignalWithWholeLines)
{
    // Replies arrive in pieces, so the signal can well land while one is half received.
    SimProcess sim(SimArgs({"--split", "4:20"}));
    Child monitor(WithPort({"monitor", "--port", "{port}", "--interval", "0"}, sim.Port()));
    // Waits for output first, so the signal meets a running monitor that already has readings. The
    // third line may still be incomplete at that moment.
    ASSERT_TRUE(monitor.WaitForOutput(
        [](const std::string& out) { return Lines(out).size() >= 3; }, 20000));
    monitor.Signal(GetParam());
    const ProcessResult r = monitor.Finish();
    // A monitor with readings ends with 0 when it is stopped by a signal; the one in
    // HeldByAnotherProgramExit4, which had none, ends with 3.
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err.rfind("summary: requests ", 0), 0u) << r.err;
    // Guards the call of back() below, which is undefined on an empty string.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << "the last line is whole";
    // A line cut short by the signal, or a time-out reported for the interrupted request, would
    // not match.
    for (const std::string& line : Lines(r.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + " temperature: 23\\.5 humidity: 56\\.0"))) << line;
}

// Names the cases by word, so that the test names do not depend on signal numbers.
INSTANTIATE_TEST_SUITE_P(Signals, MonitorStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? std::string("Interrupt")
                                                                            : std::string("Terminate"); });

} // namespace
} // namespace movara::cli::test
