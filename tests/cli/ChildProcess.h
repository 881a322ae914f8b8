#pragma once

// Runs programs as child processes for the tests: captures stdout, stderr and the exit status,
// and starts movara-sim, reading the pseudo-terminal path it prints first. POSIX only.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace movara::cli::test {

struct ProcessResult {
    int exitStatus = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    int timeoutMs = 60000; // the child is killed after this long
    // Run without the capabilities that let root ignore file modes, so a root test can meet
    // the permission error an ordinary user meets.
    bool withoutFileModeOverride = false;
};

// A running child with its stdout and stderr read through pipes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until pred(stdout so far) holds; false if the deadline passed or the child
    // closed its output first.
    bool WaitForOutput(const std::function<bool(const std::string&)>& pred, int timeoutMs);
    void Signal(int signal);
    pid_t Pid() const { return pid; }
    // Reads to the end and reaps the child (killing it after options.timeoutMs).
    ProcessResult Finish();

private:
    bool Pump(int waitMs); // false once both pipes are closed
    pid_t pid = -1;
    int fds[2] = {-1, -1};
    RunOptions options;
    ProcessResult result;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// A movara-sim child; stopped by its PID when this goes away.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& simArgs);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& Port() const { return port; }
    // Everything the simulator printed so far.
    std::string Output() const;

private:
    pid_t pid = -1;
    std::string outputPath;
    std::string port;
};

} // namespace movara::cli::test
