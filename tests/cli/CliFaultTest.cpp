// The live commands where a script or a technician meets trouble: output that cannot be
// written, a stop by signal, a port held or lost, names that are long or not UTF-8, and a
// monitor whose readings overrun its interval. Through the real binary against movara-sim.

#include "ChildProcess.h"
#include "Programs.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace movara::cli::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command line; the programs' paths are handed over as $CLI and $PORT.
ProcessResult Shell(const std::string& script, const std::string& port, int timeoutMs = 20000)
{
    RunOptions options;
    options.timeoutMs = timeoutMs;
    return RunProcess({"/bin/sh", "-c", "CLI=" MOVARA_CLI_PATH " PORT='" + port + "'; " + script}, options);
}

// Qt's lock file for a port under /dev.
std::string LockFile(const std::string& port)
{
    std::string name = port.substr(5);
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return "/var/lock/LCK.." + name;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}


TEST(MonitorOverrun, ReadingsLongerThanTheIntervalNeverStopTheLoop)
{
    // Every reading overruns an interval of 0; the loop must start the next one at once.
    SimProcess sim(Sim({"--baud", "19200"}));
    RunOptions options;
    options.timeoutMs = 120000;
    const ProcessResult r = RunProcess(
        Cli({"monitor", "--port", sim.Port(), "--baud", "19200", "--interval", "0", "--count", "3000", "--csv"}),
        options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::istringstream lines(r.out);
    int ok = 0;
    for (std::string line; std::getline(lines, line);)
        ok += line.size() > 3 && line.compare(line.size() - 3, 3, ",ok") == 0;
    EXPECT_EQ(ok, 3000);
}

struct PipeCase {
    const char* name;
    const char* shell;    // ahead of the pipeline
    const char* interval; // the monitor's, in seconds
};

// Short CTest names: the row is shown by its name.
void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.name; }

class ClosedPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ClosedPipe, StopsMonitorWithAWriteError)
{
    // A monitor that never notices is ended by timeout(1), so the test ends either way.
    SimProcess sim(Sim());
    const TestDir dir("cli-pipe");
    const ProcessResult r = Shell(std::string(GetParam().shell) + "err=" + dir.Path("err") + "; "
                                  "( timeout -s KILL 20 $CLI monitor --port \"$PORT\" --interval "
                                  + GetParam().interval + " 2>$err; echo \"status $?\" >&2; cat $err >&2 ) | head -1",
                                  sim.Port(), 30000);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find("temperature: 23.5"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("movara-cli: write error: Broken pipe\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(LostOutput, ClosedPipe, ::testing::Values(
    // With SIGPIPE ignored only the write's result tells that the reader is gone.
    PipeCase{"SigpipeIgnored", "trap '' PIPE; ", "1"},
    // The reader goes after the first line; the next would come a minute later.
    PipeCase{"LongInterval", "", "60"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LostOutput, ClosedStreamsNeverLendTheirNumbersToThePort)
{
    // Started with 0, 1 and 2 closed, the lock file and the port would take those numbers: the
    // reading would go into the lock file (exit 0) and the -v lines onto the line.
    const TestDir dir("cli-closed");
    const std::string log = dir.Path("sim.log");
    {
        SimProcess sim(Sim({"--log", log}));
        const ProcessResult r = Shell("$CLI read --port \"$PORT\" -v <&- >&- 2>&-", sim.Port());
        EXPECT_EQ(r.exitStatus, 1);
    }
    std::ifstream in(log);
    std::vector<std::string> kinds;
    for (std::string time, last, kind, rest; in >> time >> last >> kind && std::getline(in, rest);)
        kinds.push_back(kind + rest);
    EXPECT_EQ(kinds, (std::vector<std::string>{"RX: 01 03 00 00 00 02 C4 0B @9600 N",
                                               "TX: 01 03 04 00 EB 02 30 8B 73"}));
}

struct FullCase {
    const char* name;
    std::string command; // $PORT is the simulator's
};

// Short CTest names: the row is shown by its name.
void PrintTo(const FullCase& c, std::ostream* out) { *out << c.name; }

class FullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, WriteErrorExit1)
{
    SimProcess sim(Sim());
    const ProcessResult r = Shell(GetParam().command + " >/dev/full", sim.Port());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "movara-cli: write error: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, FullDisk, ::testing::Values(
    FullCase{"Read", "$CLI read --port \"$PORT\""},
    FullCase{"SettingsJson", "$CLI settings --port \"$PORT\" --json"},
    FullCase{"Monitor", "$CLI monitor --port \"$PORT\" --count 3 --interval 0"},
    FullCase{"Encode", "$CLI encode find"},
    FullCase{"Help", "$CLI --help"},
    FullCase{"Version", "$CLI --version"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    int signal;
    int exitStatus;
    std::vector<std::string> command;
};

// Short CTest names: the row is shown by its name.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopBySignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopBySignal, ClosesThePortAndSaysNothing)
{
    const StopCase& c = GetParam();
    SimProcess sim(Sim({"--silent"}));
    std::vector<std::string> args = c.command;
    args.insert(args.begin() + 1, {"--port", sim.Port(), "--timeout", "20000"});
    Child cli(Cli(args));
    const std::string lock = LockFile(sim.Port());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Exists(lock) && Clock::now() < deadline)
        usleep(2000);
    ASSERT_TRUE(Exists(lock)) << "the command never opened the port";
    usleep(50000);
    cli.Signal(c.signal);
    const ProcessResult r = cli.Finish();
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(lock)) << lock << " is left behind";
    // The next user opens the port.
    EXPECT_EQ(RunProcess(Cli({"read", "--port", sim.Port(), "--timeout", "100"})).exitStatus, 3);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal, ::testing::Values(
    StopCase{"ReadInterrupted", SIGINT, 130, {"read"}},
    StopCase{"ReadTerminated", SIGTERM, 143, {"read"}},
    StopCase{"SettingsInterrupted", SIGINT, 130, {"settings", "--json"}},
    StopCase{"FindTerminated", SIGTERM, 143, {"find"}},
    StopCase{"WriteInterrupted", SIGINT, 130, {"write", "--temp-cal", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorStopped, NoReadingExit3WithTheSummary)
{
    SimProcess sim(Sim({"--silent"}));
    Child monitor(Cli({"monitor", "--port", sim.Port(), "--timeout", "50", "--interval", "0"}));
    ASSERT_TRUE(monitor.WaitForOutput([](const std::string& out) { return out.find("timeout\n") != std::string::npos; },
                                      10000));
    monitor.Signal(SIGINT);
    const ProcessResult r = monitor.Finish();
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.err.rfind("summary: requests ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", replies 0, timeouts "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("response min/mean/max -/-/- ms\n"), std::string::npos) << r.err;
}

TEST(LateReply, ADeviceSlowerThanTheTimeoutGivesTimeoutsNeverOldReplies)
{
    // Each reply comes 50 ms after its attempt gave up: it must be dropped, not taken for the
    // answer to the retry or to the next request.
    SimProcess sim(Sim({"--turnaround", "250"}));
    const ProcessResult r = RunProcess(Cli({"monitor", "--port", sim.Port(), "--interval", "0.3", "--timeout", "200",
                                            "--retries", "1", "--count", "3", "--csv", "-v"}));
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    std::istringstream rows(r.out);
    std::string row;
    std::getline(rows, row); // the header
    int timeouts = 0;
    while (std::getline(rows, row)) {
        EXPECT_NE(row.find(",,,timeout"), std::string::npos) << row;
        ++timeouts;
    }
    EXPECT_EQ(timeouts, 3) << r.out;
    EXPECT_NE(r.err.find("\nsummary: requests 6, replies 0, timeouts 6,"), std::string::npos) << r.err;
    // Every late reply is dropped whole, said in -v and counted in the summary.
    EXPECT_NE(r.err.find("DROP: 01 03 04 00 EB 02 30 8B 73\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(std::string("RX:")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", stray bytes dropped "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(", stray bytes dropped 0,"), std::string::npos) << r.err;
}

// The lines the simulator logged so far.
std::string Logged(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StopAfterWriteCase {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> cli;
    const char* logged; // SIGINT once the simulator's log holds this
    std::string err;
};

void PrintTo(const StopAfterWriteCase& c, std::ostream* out) { *out << c.name; }

class StopAfterWrite : public ::testing::TestWithParam<StopAfterWriteCase> {};

TEST_P(StopAfterWrite, SaysInOneLineWhatTheDeviceMayNowHold)
{
    const StopAfterWriteCase& c = GetParam();
    const TestDir dir("cli-stop");
    const std::string log = dir.Path("sim.log");
    std::vector<std::string> simArgs = c.sim;
    simArgs.insert(simArgs.end(), {"--log", log});
    {
        SimProcess sim(Sim(simArgs));
        std::vector<std::string> args = c.cli;
        args.insert(args.begin() + 1, {"--port", sim.Port()});
        Child cli(Cli(args));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Logged(log).find(c.logged) == std::string::npos && Clock::now() < deadline)
            usleep(2000);
        ASSERT_NE(Logged(log).find(c.logged), std::string::npos) << Logged(log);
        cli.Signal(SIGINT);
        const ProcessResult r = cli.Finish();
        EXPECT_EQ(r.exitStatus, 130);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, StopAfterWrite, ::testing::Values(
    // Stopped while the device restarts at 19200 after acknowledging.
    StopAfterWriteCase{"DuringTheSettle", {}, {"write", "--baud-index", "4", "--temp-cal", "3.0", "--verify", "--settle", "5000"},
                       "TX: 01 10 00 64",
                       "movara-cli: stopped after the write was sent and acknowledged: the device may now hold address 1, "
                       "19200 N 8 1, temperature-calibration 3.0, humidity-calibration 0.0\n"},
    // Stopped before the acknowledgement came.
    StopAfterWriteCase{"BeforeTheAcknowledgement", {"--turnaround", "3000"},
                       {"write", "--new-address", "5", "--parity-index", "1", "--hum-cal", "-1.5", "--baud-index", "3",
                        "--temp-cal", "0", "--force", "--timeout", "8000"},
                       "RX: 01 10 00 64",
                       "movara-cli: stopped after the write was sent: the device may now hold address 5, 9600 O 8 1, "
                       "temperature-calibration 0.0, humidity-calibration -1.5\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeldPort, SecondOpenerUnderAnotherNameIsRefusedAndTheFirstGoesOn)
{
    SimProcess sim(Sim());
    const TestDir dir("cli-held");
    const std::string link = dir.Path("link");
    ASSERT_EQ(symlink(sim.Port().c_str(), link.c_str()), 0);
    Child holder(Cli({"monitor", "--port", link, "--interval", "0.05"}));
    auto lines = [](const std::string& out) { return std::count(out.begin(), out.end(), '\n'); };
    ASSERT_TRUE(holder.WaitForOutput([&](const std::string& out) { return lines(out) >= 2; }, 10000));

    const ProcessResult second = RunProcess(Cli({"read", "--port", sim.Port()}));
    EXPECT_EQ(second.exitStatus, 4);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "movara-cli: cannot open " + sim.Port()
                              + ": another program is using the port (it has the device open under another name)\n");

    std::size_t before = 0;
    ASSERT_TRUE(holder.WaitForOutput([&](const std::string& out) { before = lines(out); return true; }, 1000));
    ASSERT_TRUE(holder.WaitForOutput([&](const std::string& out) { return static_cast<std::size_t>(lines(out)) >= before + 3; }, 10000));
    holder.Signal(SIGTERM);
    const ProcessResult first = holder.Finish();
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.err.find("lost"), std::string::npos) << first.err;
    EXPECT_EQ(first.out.find("timeout"), std::string::npos) << first.out;
}

TEST(HeldPort, LockFileIsNamedAndMayBeStale)
{
    SimProcess sim(Sim({"--silent"}));
    Child holder(Cli({"monitor", "--port", sim.Port(), "--timeout", "50"}));
    ASSERT_TRUE(holder.WaitForOutput([](const std::string& out) { return out.find("timeout\n") != std::string::npos; },
                                     10000));
    const ProcessResult r = RunProcess(Cli({"read", "--port", sim.Port()}));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_NE(r.err.find("another program is using the port (lock file " + LockFile(sim.Port())), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the lock is stale"), std::string::npos) << r.err;
    holder.Signal(SIGTERM);
    holder.Finish();
}

TEST(LostPort, MonitorEndsAtOnceDuringALongInterval)
{
    std::optional<SimProcess> sim(std::in_place, Sim());
    Child monitor(Cli({"monitor", "--port", sim->Port(), "--interval", "86400"}));
    ASSERT_TRUE(monitor.WaitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                      10000));
    const auto lostAt = Clock::now();
    sim.reset();
    const ProcessResult r = monitor.Finish();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt).count();
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_NE(r.err.find("movara-cli: lost the port: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("summary: requests 1, replies 1,"), std::string::npos) << r.err;
    RecordProperty("EndedAfterLossMs", std::to_string(ms));
}

TEST(PortNames, NotUtf8PathOpens)
{
    SimProcess sim(Sim());
    const TestDir dir("cli-names");
    const std::string link = dir.Path("\xff\xfe-tty");
    ASSERT_EQ(symlink(sim.Port().c_str(), link.c_str()), 0);
    const ProcessResult r = RunProcess(Cli({"read", "--port", link}));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "temperature: 23.5\nhumidity: 56.0\n");
}

TEST(PortNames, LockFileNameTooLongIsSaidSo)
{
    SimProcess sim(Sim());
    // A free port under a name whose lock file could not exist: the link is 250 characters,
    // its lock file name ("LCK.." and the path with '_' for '/') longer than a file name may be.
    const TestDir dir("cli-names");
    const std::string link = dir.Path(std::string(250, 'p'));
    ASSERT_EQ(symlink(sim.Port().c_str(), link.c_str()), 0);
    const ProcessResult r = RunProcess(Cli({"read", "--port", link}));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err, "movara-cli: cannot open " + link.substr(0, 80) + "...: its lock file name would be "
                         + std::to_string(5 + link.size()) + " characters long; the system allows 255\n");
}

TEST(PortNames, HugeMissingPathIsMissingInOneShortLine)
{
    const ProcessResult r = RunProcess(Cli({"read", "--port", "/tmp/" + std::string(100000, 'x')}));
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err, "movara-cli: cannot open /tmp/" + std::string(75, 'x') + "...: File name too long\n");
}

} // namespace
} // namespace movara::cli::test
