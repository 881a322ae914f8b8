/*
 * Forks and execs a program with its stdout and stderr on pipes and gathers both into one result.
 * Pump is the single place that reads the pipes: waiting for output, reading lines and finishing
 * all go through it, so text taken by one call stays in the result for the next. Finish reaps the
 * child and clears the PID, after which signalling and destruction leave that process number
 * alone. The simulator wrapper builds on this, taking the first stdout line as its port.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace movara::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

Child::Child(const std::vector<std::string>& args, const RunOptions& runOptions) : options(runOptions)
{
    if (args.empty())
        throw std::invalid_argument("no program to run");
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
    // end would hold off end of file. The dup2() copies below don't carry the flag, so they
    // survive exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(error));
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // The death signal covers only a parent that ends after this call; the getppid() check
        // catches one that ended between fork and here.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // A blocked-signal mask survives exec, so it is emptied here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        if (devNull > STDERR_FILENO)
            close(devNull);
        if (options.withoutFileModeOverride && geteuid() == 0) {
            // Root's capabilities after exec come from the bounding set.
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0
                || prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const int forkError = pid < 0 ? errno : 0;
    // The parent must drop its write ends, or its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    fds[0] = outPipe[0];
    fds[1] = errPipe[0];
    if (pid < 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(forkError));
}

Child::~Child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
}

// Takes at most one 4096-byte read per pipe. A timeout still returns true, as the pipes remain
// open; end of file also sets *got. A closed pipe has descriptor -1, which poll() skips.
bool Child::Pump(int waitMs, bool* got)
{
    if (got != nullptr)
        *got = false;
    if (fds[0] < 0 && fds[1] < 0)
        return false;
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int ready = poll(p, 2, waitMs);
    if (ready <= 0)
        return true;
    if (got != nullptr)
        *got = true;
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
    // At least one look at the pipes, also with no time to wait.
    while (!pred(result.out)) {
        if (!Pump(MsLeft(deadline)) || Clock::now() >= deadline)
            return pred(result.out);
    }
    return true;
}

// lineStart marks the first unread character: with "one\ntwo\n" it goes 0, 4, 8. A partial line
// stays for the next call, and a blank line returns the same empty string as a timeout.
std::string Child::ReadLine(std::chrono::milliseconds timeout)
{
    const auto complete = [this](const std::string& out) { return out.find('\n', lineStart) != std::string::npos; };
    if (!WaitForOutput(complete, static_cast<int>(timeout.count())))
        return {};
    const std::size_t end = result.out.find('\n', lineStart);
    std::string line = result.out.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    return line;
}

void Child::Signal(int signal)
{
    // After reaping, pid is -1, and kill(-1) would signal every process the user may reach.
    if (pid > 0)
        kill(pid, signal);
}

ProcessResult Child::Finish() { return Finish(std::chrono::milliseconds(options.timeoutMs)); }

ProcessResult Child::Finish(std::chrono::milliseconds timeout)
{
    // Already reaped: a repeated call returns the stored result.
    if (pid <= 0)
        return result;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    bool reaped = false;
    for (;;) {
        if (!result.timedOut && Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            result.timedOut = true;
        }
        // Slices of at most 100 ms let the loop notice an exited child even when the pipes stay
        // open and quiet.
        if (!Pump(std::min(result.timedOut ? 100 : MsLeft(deadline), 100)))
            break;
        // Gone, while something it started still holds the pipes: what is there is the output.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // Empties what is already buffered without waiting for end of file, which a surviving
            // grandchild could delay.
            for (bool got = true; got && Pump(0, &got);) {
            }
            break;
        }
    }
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // After a timeout the status is -1 even if the child exited by itself just before the kill.
    result.exitStatus = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

ProcessResult Child::Stop(int signal, std::chrono::milliseconds timeout)
{
    Signal(signal);
    return Finish(timeout);
}

ProcessResult RunProcess(const std::vector<std::string>& args, const RunOptions& options)
{
    Child child(args, options);
    return child.Finish();
}

SimProcess::SimProcess(const std::vector<std::string>& argv) : child(argv)
{
    // The first line is the pseudo-terminal path; a generous deadline for a loaded machine.
    port = child.ReadLine(std::chrono::seconds(20));
    if (port.empty()) {
        // Stopping first collects stderr and the exit status for the message.
        const ProcessResult r = child.Stop(SIGTERM);
        throw std::runtime_error("movara-sim printed no port (exit status " + std::to_string(r.exitStatus)
                                 + "); stderr: " + r.err);
    }
}

SimProcess::~SimProcess()
{
    child.Stop(SIGTERM);
}

std::string SimProcess::Output()
{
    // The predicate never holds and the time is zero, so this makes one pass over the pipes
    // without waiting.
    child.WaitForOutput([](const std::string&) { return false; }, 0);
    return child.Out();
}

} // namespace movara::test
