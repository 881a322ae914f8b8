/*
 * Supplies what the simulator tests share: command lines for the programs under test, a raw serial
 * client, and readers for logs and mbpoll output. RawClient opens the line without blocking, and
 * its reads wait in poll against one deadline for the whole call, so they return what has arrived
 * so far when time runs out. Log and mbpoll text are turned into plain values for the tests to
 * compare.
 */
#include "SimHarness.h"

#include "Crc16.h"
#include "Frames.h"
#include "TermiosRates.h"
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

// Never returns a negative number, because poll takes that as waiting for ever. A deadline that
// has passed gives 0, which still picks up data already there.
int MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::vector<std::string> SimArgv(std::vector<std::string> args)
{
    args.insert(args.begin(), MOVARA_SIM_PATH);
    return args;
}

// Throws if the line cannot be opened, so a constructed client holds an open descriptor until its
// destructor closes it. O_NOCTTY keeps the line from becoming the test's controlling terminal.
RawClient::RawClient(const std::string& path, int baud, char parity)
{
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode keeps the terminal layer from echoing or translating bytes such as 0D, 11 and 13.
    // It also clears the parity bit, so parity has to be set after it.
    cfmakeraw(&tio);
    // A rate the table does not know falls back to 9600.
    cfsetspeed(&tio, line::SpeedOfRate(baud).value_or(B9600));
    if (parity == 'O')
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == 'E')
        tio.c_cflag |= PARENB;
    tcsetattr(fd_, TCSANOW, &tio);
    // Drops what an earlier client left unread, which would otherwise be taken for the first
    // reply.
    tcflush(fd_, TCIOFLUSH);
}

RawClient::~RawClient()
{
    close(fd_);
}

void RawClient::Write(const Bytes& bytes)
{
    // A short write is a test failure and is not retried. ASSERT returns from this function only,
    // so the calling test carries on.
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Returns at most count bytes, and fewer on a timeout or a closed line. The deadline covers the
// whole call and is not renewed by arriving bytes.
Bytes RawClient::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Bytes got;
    while (got.size() < count) {
        pollfd in{fd_, POLLIN, 0};
        if (poll(&in, 1, MsUntil(deadline)) <= 0)
            break;
        std::uint8_t buffer[512];
        // Asks for no more than is still missing, so later bytes stay queued for the next call.
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
        // A line whose far end closed stays readable, with nothing to read: no more will come.
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return got;
}

// Collects whatever comes within the time. On a quiet open line it takes the full time, since 4096
// bytes are not reached.
Bytes RawClient::Drain(std::chrono::milliseconds time)
{
    return Read(4096, time);
}

// Like Read, but keeps the result of each read apart, so a test can see how a reply was split.
// Pieces sent less than about a millisecond apart may merge into one.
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

// Splits each line into two times, a kind whose closing colon is removed, the bytes and a note.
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
            // Once the note has begun, every word belongs to it, so a later word such as "be" is
            // not mistaken for a byte.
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

// The clock is steady and has no fixed origin, so only differences between two results mean
// anything.
double NowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void LineSilence()
{
    // At 9600 baud the 3.5 characters of silence that end a Modbus RTU frame last about 4 ms, so
    // 50 ms leaves a wide margin.
    std::this_thread::sleep_for(50ms);
}

MbpollResult Mbpoll(const std::string& port, const std::vector<std::string>& options,
                    const std::vector<std::string>& values)
{
    // Defaults for one poll with zero-based register numbers and a timeout of 1 s. The caller's
    // options follow them and must come before the device.
    std::vector<std::string> all{"-m", "rtu", "-b", "9600", "-P", "none", "-0", "-1", "-o", "1"};
    all.insert(all.end(), options.begin(), options.end());
    // What follows the device are the values to write.
    all.push_back(port);
    all.insert(all.end(), values.begin(), values.end());
    all.insert(all.begin(), MOVARA_MBPOLL_PATH);
    Child mbpoll(all);
    const ProcessResult r = mbpoll.Finish(10s);
    return {r.exitStatus, r.out, r.err};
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
        // Both numbers must convert, which skips the banner. A line "[103]: 65526 (-10)" gives
        // 65526, and the register number is dropped.
        if (std::sscanf(line.c_str(), " [%ld]: %ld", &reference, &value) == 2)
            values.push_back(value);
    }
    return values;
}

} // namespace movara::simtest
