#pragma once

// The one child-process runner of the tests and benchmarks: a program with its stdout and
// stderr on pipes, a deadline, and a child that cannot outlive the test. POSIX only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace movara::test {

struct ProcessResult {
    int exitStatus = -1; // -1 when the child did not exit normally (a signal, or the deadline)
    int signal = 0;      // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    int timeoutMs = 60000; // the child is killed after this long
    // Run without the capabilities that let root ignore file modes, so a root test can meet
    // the permission error an ordinary user meets.
    bool withoutFileModeOverride = false;
};

// A running child. Every child gets stdin from /dev/null, an empty signal mask (the runner may
// block signals, and SIGINT and SIGTERM must reach the program as usual), and SIGKILL when the
// thread that started it ends, so a crashed or killed test leaves no simulator holding its
// pseudo-terminal. It is killed by its PID, if still running, when this goes away.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until pred(stdout so far) holds; false if the deadline passed or the child
    // closed its output first.
    bool WaitForOutput(const std::function<bool(const std::string&)>& pred, int timeoutMs);
    // The next line of stdout, without its newline; empty if none came before the deadline.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Signal(int signal);
    pid_t Pid() const { return pid; }
    // Reads to the end and reaps the child, killing it once the deadline (options.timeoutMs
    // from now, or `timeout`) has passed.
    ProcessResult Finish();
    ProcessResult Finish(std::chrono::milliseconds timeout);
    // Sends the signal, then Finish(timeout).
    ProcessResult Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // What came so far.
    const std::string& Out() const { return result.out; }
    const std::string& Err() const { return result.err; }

private:
    // Reads what the pipes bring within waitMs; false once both are closed. *got says whether
    // anything came.
    bool Pump(int waitMs, bool* got = nullptr);
    pid_t pid = -1;
    int fds[2] = {-1, -1};
    std::size_t lineStart = 0;
    RunOptions options;
    ProcessResult result;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// A movara-sim child, ready once it printed its pseudo-terminal (or device) path; stopped with
// SIGTERM by its PID when this goes away. `argv` starts with the simulator's path.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& argv);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& Port() const { return port; }
    // Everything the simulator printed on stdout so far.
    std::string Output();
    Child& Process() { return child; }

private:
    Child child;
    std::string port;
};

} // namespace movara::test
