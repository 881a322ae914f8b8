/*
 * Runs the simulator as a separate process and checks its exit status and what it writes to stdout
 * and stderr. Status 2 means the command line was refused, 1 means the run itself failed (lost
 * output, an unusable device or log), and 0 means the request was met. Most tests build the
 * command with SimArgv, wait for the process with Finish, and only then look at Out and Err. The
 * last one needs a simulator that is already serving, so it drives a Sim through a RawClient
 * instead.
 */
#include "SimHarness.h"

#include <gtest/gtest.h>

#include "MovaraVersion.h"

#include <fstream>

namespace movara::simtest {
namespace {

// The name becomes the suffix of the generated test name, so it must be unique in the list and
// made of letters and digits only.
struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    // GoogleTest finds this by argument-dependent lookup and shows the name in its messages;
    // without it the struct would be dumped as raw bytes.
    friend void PrintTo(const BadCommandLine& c, std::ostream* os) { *os << c.name; }
};

class SimOptions : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(SimOptions, RefusesWithOneLineAndExit2)
{
    Child sim(SimArgv(GetParam().args));
    EXPECT_EQ(sim.Finish().exitStatus, 2);
    EXPECT_EQ(sim.Out(), "");
    // This has to stop the test: on an empty string size() - 1 wraps round to npos, which is also
    // what find returns, and the one-line check below would pass.
    ASSERT_FALSE(sim.Err().empty());
    // Searching backwards from position 0 can match only at the very start, so 0 means the message
    // begins with the prefix.
    EXPECT_EQ(sim.Err().rfind("movara-sim: ", 0), 0u) << sim.Err();
    // The first newline must also be the last character, which proves there is exactly one line
    // and that it is terminated.
    EXPECT_EQ(sim.Err().find('\n'), sim.Err().size() - 1) << sim.Err();
}

// Several cases sit just past a limit or hide the fault inside a list: 248 is one above the
// highest Modbus address, and in "1,3-5,4" the 4 is already covered by the range 3-5.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SimOptions,
    ::testing::Values(BadCommandLine{"UnknownOption", {"--bogus"}},
                      BadCommandLine{"StrayArgument", {"9600"}},
                      BadCommandLine{"MissingValue", {"--address"}},
                      BadCommandLine{"AddressZero", {"--address", "0"}},
                      BadCommandLine{"AddressTooHigh", {"--address", "248"}},
                      BadCommandLine{"AddressNotANumber", {"--address", "1x"}},
                      BadCommandLine{"BaudNotInTheList", {"--baud", "300"}},
                      BadCommandLine{"ParityUnknown", {"--parity", "M"}},
                      BadCommandLine{"TemperatureNotANumber", {"--temperature", "warm"}},
                      BadCommandLine{"HumidityNegative", {"--humidity", "-1"}},
                      BadCommandLine{"CalibrationOutOfRange", {"--temp-cal", "4000"}},
                      BadCommandLine{"FirmwareOutOfRange", {"--firmware", "40000"}},
                      BadCommandLine{"VersionTakesNoValue", {"--version", "7"}},
                      BadCommandLine{"ReplyAddressUnknown", {"--reply-address", "00"}},
                      BadCommandLine{"ExceptionZero", {"--exception", "0"}},
                      BadCommandLine{"SplitPieceZero", {"--split", "1,0"}},
                      BadCommandLine{"SplitNotNumbers", {"--split", "a:5"}},
                      BadCommandLine{"SplitGapNotANumber", {"--split", "3:x"}},
                      BadCommandLine{"NoiseBytesZero", {"--noise-bytes", "0"}},
                      BadCommandLine{"AddressGivenTwice", {"--address", "1,3-5,4"}},
                      BadCommandLine{"AddressRangeBackwards", {"--address", "9-5"}},
                      BadCommandLine{"AddressListEmptyItem", {"--address", "1,,2"}},
                      BadCommandLine{"ListLongerThanAddresses", {"--address", "1,2", "--temperature", "1,2,3"}},
                      BadCommandLine{"ListItemChecked", {"--address", "1,2", "--baud", "9600,300"}},
                      BadCommandLine{"SilentAddressNotOnTheLine", {"--address", "1,2", "--silent-address", "3"}},
                      BadCommandLine{"TurnaroundNegative", {"--turnaround", "-1"}},
                      BadCommandLine{"FlagWithValue", {"--silent=1"}},
                      BadCommandLine{"InlineValueChecked", {"--baud=12345"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimOptionsHelp, DescribesTheOptions)
{
    Child sim(SimArgv({"--help"}));
    EXPECT_EQ(sim.Finish().exitStatus, 0);
    for (const char* option : {"--port DEVICE", "--address LIST", "--split SIZES[:MS]", "--split-gap MS",
                               "--noise", "--noise-bytes N", "--noise-gap MS", "--turnaround MS", "--pace",
                               "--silent-address LIST", "--firmware N", "--log FILE", "--seed N", "--version"})
        EXPECT_NE(sim.Out().find(option), std::string::npos) << option;
}

TEST(SimOptionsVersion, PrintsTheProgramVersion)
{
    Child sim(SimArgv({"--version"}));
    EXPECT_EQ(sim.Finish().exitStatus, 0);
    // The pieces are joined at compile time, so MOVARA_VERSION must expand to a string literal.
    EXPECT_EQ(sim.Out(), "movara-sim " MOVARA_VERSION "\n");
    EXPECT_EQ(sim.Err(), "");
}

class SimOutputLost : public ::testing::TestWithParam<std::vector<std::string>> {};

// Help that was not printed, or a path that no client learns, is not a success.
TEST_P(SimOutputLost, FullStdoutExits1)
{
    // The shell takes the first argument after the script as $0, here the simulator's path, and
    // the rest as $@. Because of exec the simulator replaces the shell, so the status seen is its
    // own. Every write to /dev/full fails with ENOSPC.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    for (const std::string& a : SimArgv(GetParam()))
        argv.push_back(a);
    Child sim(argv);
    EXPECT_EQ(sim.Finish(5s).exitStatus, 1);
    EXPECT_EQ(sim.Err(), "movara-sim: write error: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, SimOutputLost,
                         ::testing::Values(std::vector<std::string>{"--help"}, std::vector<std::string>{"--version"},
                                           std::vector<std::string>{}),
                         [](const auto& info) {
                             // Hyphens are not allowed in test names, so "--help" becomes "help".
                             // The empty list has no element 0 and needs a name of its own.
                             return info.param.empty() ? std::string("PseudoTerminalPath") : info.param[0].substr(2);
                         });

// A line that cannot be served is a failure of the run, not of the command line.
TEST(SimOptionsPort, UnusableDeviceExits1)
{
    const TestDir dir("sim-options");
    const std::string file = dir.Path("not-a-tty");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator starts.
    std::ofstream(file) << "x";
    // The first path cannot be opened at all; the second can, but is a regular file and not a
    // terminal.
    for (const std::string& port : {std::string("/nonexistent/tty"), file}) {
        Child sim(SimArgv({"--port", port}));
        EXPECT_EQ(sim.Finish().exitStatus, 1) << port;
        EXPECT_EQ(sim.Out(), "") << port;
        EXPECT_NE(sim.Err().find(port), std::string::npos) << sim.Err();
    }
}

// A test reads the log to judge the master: one that cannot be kept ends the run.
TEST(SimOptionsLog, UnwritableLogIsAnErrorAtStart)
{
    Child sim(SimArgv({"--log", "/nonexistent/movara-sim.log"}));
    EXPECT_EQ(sim.Finish().exitStatus, 1);
    EXPECT_EQ(sim.Out(), "");
    EXPECT_NE(sim.Err().find("/nonexistent/movara-sim.log"), std::string::npos) << sim.Err();
}

TEST(SimOptionsLog, FailedLogWriteEndsTheRun)
{
    // Opening /dev/full succeeds and only writing to it fails, so the simulator gets as far as
    // serving. The request below gives it something to log.
    Sim sim({"--log", "/dev/full"});
    RawClient client(sim.Path());
    client.Write(Hex("01 03 00 00 00 02 C4 0B"));
    EXPECT_EQ(sim.Process().Finish(5s).exitStatus, 1);
    EXPECT_NE(sim.Process().Err().find("/dev/full"), std::string::npos) << sim.Process().Err();
    EXPECT_NE(sim.Process().Err().find("No space left on device"), std::string::npos) << sim.Process().Err();
}

} // namespace
} // namespace movara::simtest
