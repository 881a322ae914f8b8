#include "SimHarness.h"

#include "Crc16.h"
#include "Frames.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <cctype>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>


namespace movara::simtest {
namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

Bytes Hex(const std::string& text)
{
    Bytes bytes;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        if (item == "~") {
            const std::size_t count = bytes.size();
            bytes.resize(count + 2);
            AppendCrc(bytes.data(), count);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
        }
    }
    return bytes;
}

std::string ToHex(const Bytes& bytes)
{
    const std::string groups = HexGroups(bytes.data(), bytes.size());
    return groups.empty() ? groups : groups.substr(1);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Ends with the test even when the test is killed: a simulator left behind would hold
        // its pseudo-terminal for good.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // The test runner may block signals; the child must get SIGINT and SIGTERM as usual.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    const int rc = pid_ < 0 ? errno : 0;
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

bool ChildProcess::Pump(Clock::time_point deadline, bool untilLine)
{
    for (;;) {
        if (untilLine && out_.find('\n', lineStart_) != std::string::npos)
            return true;
        std::vector<pollfd> fds;
        for (int fd : {outFd_, errFd_}) {
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
        if (fds.empty())
            return !untilLine;
        if (poll(fds.data(), fds.size(), MsUntil(deadline)) <= 0)
            return false;
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t got = read(p.fd, buffer, sizeof buffer);
            int& fd = p.fd == outFd_ ? outFd_ : errFd_;
            std::string& text = p.fd == outFd_ ? out_ : err_;
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fd);
                fd = -1;
            }
        }
    }
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    if (!Pump(Clock::now() + timeout, true))
        return {};
    const std::size_t end = out_.find('\n', lineStart_);
    std::string line = out_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

int ChildProcess::Wait(Clock::time_point deadline)
{
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

int ChildProcess::Finish(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Pump(deadline, false);
    return Wait(deadline);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout)
{
    if (pid_ > 0)
        kill(pid_, signal);
    return Finish(timeout);
}

Sim::Sim(const std::vector<std::string>& args) : process_(MOVARA_SIM_PATH, args)
{
    path_ = process_.ReadLine();
    if (path_.empty())
        throw std::runtime_error("movara-sim printed no path; stderr: " + process_.Err());
}

RawClient::RawClient(const std::string& path, int baud, char parity)
{
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    const speed_t speed = baud == 1200   ? B1200
                          : baud == 2400  ? B2400
                          : baud == 4800  ? B4800
                          : baud == 19200 ? B19200
                                          : B9600;
    cfsetspeed(&tio, speed);
    if (parity == 'O')
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == 'E')
        tio.c_cflag |= PARENB;
    tcsetattr(fd_, TCSANOW, &tio);
    tcflush(fd_, TCIOFLUSH);
}

RawClient::~RawClient()
{
    close(fd_);
}

void RawClient::Write(const Bytes& bytes)
{
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes RawClient::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Bytes got;
    while (got.size() < count) {
        pollfd in{fd_, POLLIN, 0};
        if (poll(&in, 1, MsUntil(deadline)) <= 0)
            break;
        std::uint8_t buffer[512];
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes RawClient::Drain(std::chrono::milliseconds time)
{
    return Read(4096, time);
}

std::vector<Bytes> RawClient::Chunks(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::vector<Bytes> chunks;
    std::size_t got = 0;
    while (got < count) {
        pollfd in{fd_, POLLIN, 0};
        if (poll(&in, 1, MsUntil(deadline)) <= 0)
            break;
        // What one write of the peer put on the line arrives together; give it a moment.
        std::this_thread::sleep_for(1ms);
        std::uint8_t buffer[512];
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got));
        if (n > 0) {
            chunks.emplace_back(buffer, buffer + n);
            got += static_cast<std::size_t>(n);
        }
    }
    return chunks;
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<LogLine> ReadLog(const std::string& path)
{
    std::vector<LogLine> log;
    for (const std::string& text : Lines(path)) {
        LogLine line;
        std::istringstream in(text);
        in >> line.first >> line.last >> line.kind;
        EXPECT_TRUE(in && !line.kind.empty() && line.kind.back() == ':') << text;
        line.kind.pop_back();
        // Hex pairs, then the note.
        std::string word;
        while (in >> word) {
            if (word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
                std::isxdigit(static_cast<unsigned char>(word[1])) && line.note.empty()) {
                line.bytes += (line.bytes.empty() ? "" : " ") + word;
            } else {
                line.note += (line.note.empty() ? "" : " ") + word;
            }
        }
        log.push_back(line);
    }
    return log;
}

double NowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void LineSilence()
{
    std::this_thread::sleep_for(50ms);
}

MbpollResult Mbpoll(const std::string& port, const std::vector<std::string>& options,
                    const std::vector<std::string>& values)
{
    std::vector<std::string> all{"-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-o", "1"};
    all.insert(all.end(), options.begin(), options.end());
    // What follows the device are the values to write.
    all.push_back(port);
    all.insert(all.end(), values.begin(), values.end());
    ChildProcess mbpoll(MOVARA_MBPOLL_PATH, all);
    MbpollResult result;
    result.status = mbpoll.Finish(10s);
    result.out = mbpoll.Out();
    result.err = mbpoll.Err();
    return result;
}

std::vector<long> MbpollValues(const std::string& out)
{
    // Lines such as "[100]: \t1"; everything else mbpoll prints is banner or status.
    std::vector<long> values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        long reference = 0;
        long value = 0;
        if (std::sscanf(line.c_str(), " [%ld]: %ld", &reference, &value) == 2)
            values.push_back(value);
    }
    return values;
}

} // namespace movara::simtest
