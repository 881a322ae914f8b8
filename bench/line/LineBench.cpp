// The line layer's serial port beside the least a program can do with termios, on the same
// pseudo-terminal, the two interleaved round by round:
//   - open and close (ours also takes the lock file, the flock, TIOCEXCL and the modem lines);
//   - read latency: from the device's write of a 9-byte reply to the read that returns it.
//
//   bench_line [rounds]      (default 2000)

#include "SerialPort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using movara::line::SerialPort;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The plain program: open, raw 9600 8N1, discard what is pending.
int PlainOpen(const char* name)
{
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0)
        return -1;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

std::size_t PlainRead(int fd, std::uint8_t* into, std::size_t size)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0)
        return 0;
    const ssize_t n = ::read(fd, into, size);
    return n > 0 ? std::size_t(n) : 0;
}

const std::uint8_t kReply[] = {0x01, 0x03, 0x04, 0x00, 0xEB, 0x02, 0x30, 0x8B, 0x73};

// The device writes the reply; the program reads until it has all of it. Returns when it has.
template <typename ReadSome> Clock::time_point Exchange(int master, std::uint8_t* buffer, ReadSome readSome)
{
    (void)!::write(master, kReply, sizeof kReply);
    std::size_t got = 0;
    while (got < sizeof kReply) {
        const std::size_t n = readSome(buffer + got, 64 - got);
        if (n == 0)
            break;
        got += n;
    }
    return Clock::now();
}

void Report(const char* what, const std::vector<double>& ours, const std::vector<double>& plain)
{
    const double a = Median(ours), b = Median(plain);
    std::printf("%-22s line layer %8.1f us   plain termios %8.1f us   ratio %.2f\n", what, a, b, a / b);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    std::vector<double> openOurs, openPlain, readOurs, readPlain;
    std::uint8_t buffer[64];
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always meets a warm cache.
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (round + turn) % 2 == 0;
            const auto start = Clock::now();
            if (oursNow) {
                SerialPort port;
                movara::line::OpenError error;
                if (!port.Open(name, {}, &error)) {
                    std::fprintf(stderr, "open %s: %s\n", name, error.text.c_str());
                    return 1;
                }
                const auto opened = Clock::now();
                const auto written = Clock::now();
                const auto read = Exchange(master, buffer, [&](std::uint8_t* into, std::size_t size) {
                    return port.Read({into, size}, Clock::now() + std::chrono::seconds(1)).count;
                });
                port.Close();
                openOurs.push_back(Us(opened - start) + Us(Clock::now() - read));
                readOurs.push_back(Us(read - written));
            } else {
                const int fd = PlainOpen(name);
                if (fd < 0) {
                    std::perror("plain open");
                    return 1;
                }
                const auto opened = Clock::now();
                const auto written = Clock::now();
                const auto read = Exchange(master, buffer, [&](std::uint8_t* into, std::size_t size) {
                    return PlainRead(fd, into, size);
                });
                ::tcflush(fd, TCIOFLUSH);
                ::close(fd);
                openPlain.push_back(Us(opened - start) + Us(Clock::now() - read));
                readPlain.push_back(Us(read - written));
            }
        }
    }
    std::printf("bench_line: %d rounds on %s, medians\n", rounds, name);
    Report("open + close", openOurs, openPlain);
    Report("read of a 9-byte reply", readOurs, readPlain);
    ::close(slave);
    ::close(master);
    return 0;
}
