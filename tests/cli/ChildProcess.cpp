/*
 * Runs programs for tests in two ways. A child with piped output starts in its constructor; Pump
 * gathers its stdout and stderr, driven by WaitForOutput or by Finish, which then reaps it. A
 * simulator runs in the background with its stdout in a temporary file, whose first line gives the
 * port. In both, a pid above 0 marks a process still to be ended and reaped by the destructor.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace movara::cli::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings of args, which must outlive the result; execv needs the closing
// null.
std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Clamped at 0 because poll takes a negative timeout as no limit; 2.7 ms left gives 2.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

Child::Child(const std::vector<std::string>& args, const RunOptions& runOptions) : options(runOptions)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; the copies dup2
    // makes lack the flag and survive execv.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv = Argv(args);
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        // A descriptor of 0 to 2 is itself a standard stream and must stay open.
        if (devNull > STDERR_FILENO)
            close(devNull);
        if (options.withoutFileModeOverride && geteuid() == 0) {
            // Root's capabilities after exec come from the bounding set.
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0
                || prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of output.
    close(outPipe[1]);
    close(errPipe[1]);
    fds[0] = outPipe[0];
    fds[1] = errPipe[0];
}

Child::~Child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
}

// Returns false only once both pipes have ended; a timeout or an interrupted poll still gives
// true.
bool Child::Pump(int waitMs)
{
    // A pipe already closed has descriptor -1, which poll skips, leaving its revents 0.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (fds[0] < 0 && fds[1] < 0)
        return false;
    const int ready = poll(p, 2, waitMs);
    if (ready <= 0)
        return true;
    for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
    return fds[0] >= 0 || fds[1] >= 0;
}

bool Child::WaitForOutput(const std::function<bool(const std::string&)>& pred, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred(result.out)) {
        // The last Pump may have brought the awaited text, so the predicate is asked once more.
        if (Clock::now() >= deadline || !Pump(MsLeft(deadline)))
            return pred(result.out);
    }
    return true;
}

void Child::Signal(int signal)
{
    if (pid > 0)
        kill(pid, signal);
}

ProcessResult Child::Finish()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool killed = false;
    while (true) {
        if (!killed && Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // After the kill no time is left, and a wait of 0 would make this loop spin.
        if (!Pump(killed ? 1000 : MsLeft(deadline)))
            break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The system may reuse a reaped pid; -1 keeps Signal and the destructor away from it.
    pid = -1;
    // An exit with 3 gives 3; a timeout or death by a signal gives -1.
    result.exitStatus = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult RunProcess(const std::vector<std::string>& args, const RunOptions& options)
{
    Child child(args, options);
    return child.Finish();
}

SimProcess::SimProcess(const std::vector<std::string>& simArgs)
{
    char path[] = "/tmp/movara-sim-out-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    outputPath = path;
    std::vector<char*> argv = Argv(simArgs);
    // Taken before the fork: the death signal misses a parent that died before prctl, which the
    // getppid comparison catches.
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A simulator must not outlive a test that crashed or was killed: it would keep its
        // pseudo-terminal, and the inherited stderr would keep the test runner waiting.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);

    // The first line is the pseudo-terminal path; wait for it with a generous deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string problem = "movara-sim printed no port";
    while (Clock::now() < deadline) {
        const std::string text = Output();
        const std::size_t nl = text.find('\n');
        // Only a finished line counts: "/dev/pt" without its newline is read again 5 ms later.
        if (nl != std::string::npos) {
            port = text.substr(0, nl);
            return;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            problem = "movara-sim exited before printing its port";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A constructor that throws gets no destructor call, so the process and the file are cleared
    // up here.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    unlink(outputPath.c_str());
    throw std::runtime_error(problem);
}

SimProcess::~SimProcess()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    unlink(outputPath.c_str());
}

std::string SimProcess::Output() const
{
    std::ifstream in(outputPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace movara::cli::test
