#include "SimLine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#elif defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

namespace movara::sim {
namespace {

speed_t SpeedFor(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    default: return B9600;
    }
}

std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Raw 8-bit, 1 stop bit, receiver on, no modem control, no flow control.
void MakeRaw(termios& tio, int baud, char parity)
{
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (parity == 'O')
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == 'E')
        tio.c_cflag |= PARENB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // With the descriptor non-blocking, VMIN 1 makes an empty line EAGAIN and keeps a read of
    // 0 bytes for a hang-up; VMIN 0 would return 0 for both.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, SpeedFor(baud));
    cfsetospeed(&tio, SpeedFor(baud));
}

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw LineError(Reason("cannot make the line non-blocking"));
}

} // namespace

SimLine::SimLine(int fd, int slaveFd, std::string path)
    : fd_(fd), slaveFd_(slaveFd), path_(std::move(path))
{
}

SimLine::SimLine(SimLine&& other) noexcept
    : fd_(other.fd_), slaveFd_(other.slaveFd_), path_(std::move(other.path_)),
      lock_(std::move(other.lock_))
{
    other.fd_ = -1;
    other.slaveFd_ = -1;
}

SimLine::~SimLine()
{
    if (slaveFd_ >= 0)
        close(slaveFd_);
    if (fd_ >= 0)
        close(fd_);
}

SimLine SimLine::OpenPty(int baud)
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
        throw LineError(Reason("cannot create a pseudo-terminal"));
    SimLine line(master, slave, {});
    char name[256] = {};
    if (ttyname_r(slave, name, sizeof name) != 0)
        throw LineError(Reason("cannot name the pseudo-terminal"));
    line.path_ = name;
    termios tio{};
    if (tcgetattr(slave, &tio) < 0)
        throw LineError(Reason("cannot read the pseudo-terminal's settings"));
    MakeRaw(tio, baud, 'N');
    if (tcsetattr(slave, TCSANOW, &tio) < 0)
        throw LineError(Reason("cannot make the pseudo-terminal raw"));
    SetNonBlocking(master);
    return line;
}

SimLine SimLine::OpenDevice(const std::string& path, int baud, char parity)
{
    PortLock lock(path);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw LineError(Reason("cannot open " + path));
    SimLine line(fd, -1, path);
    line.lock_.emplace(std::move(lock));
    // The lock file is per name; the flock catches an opener that came by another name.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw LineError(path + " is in use by another program (it holds the device locked)");
        if (errno != EINVAL && errno != ENOLCK)
            throw LineError(Reason("cannot lock " + path));
    }
    termios tio{};
    if (tcgetattr(fd, &tio) < 0)
        throw LineError(Reason(path + " is not a serial device"));
    MakeRaw(tio, baud, parity);
    if (tcsetattr(fd, TCSANOW, &tio) < 0)
        throw LineError(Reason("cannot set up " + path));
    tcflush(fd, TCIOFLUSH);
    return line;
}

void SimLine::Apply(int baud, char parity)
{
    if (IsPty())
        return;
    termios tio{};
    if (tcgetattr(fd_, &tio) < 0)
        return;
    MakeRaw(tio, baud, parity);
    // TCSADRAIN: the reply that announced the change still goes out with the old settings.
    tcsetattr(fd_, TCSADRAIN, &tio);
}

LineSettings SimLine::Settings() const
{
    termios tio{};
    if (tcgetattr(fd_, &tio) < 0)
        return {};
    LineSettings settings;
    switch (cfgetospeed(&tio)) {
    case B1200: settings.baud = 1200; break;
    case B2400: settings.baud = 2400; break;
    case B4800: settings.baud = 4800; break;
    case B9600: settings.baud = 9600; break;
    case B19200: settings.baud = 19200; break;
    default: break;
    }
    if (tio.c_cflag & PARODD)
        settings.parity = 'O';
    else if (tio.c_cflag & PARENB)
        settings.parity = 'E';
    return settings;
}

bool SimLine::WriteAll(const std::uint8_t* bytes, std::size_t count)
{
    bool flushed = false;
    while (count > 0) {
        const ssize_t written = write(fd_, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            // A full pseudo-terminal holds replies no client read; they are stale, drop them.
            if (IsPty() && !flushed) {
                tcflush(slaveFd_, TCIFLUSH);
                flushed = true;
                continue;
            }
            pollfd out{fd_, POLLOUT, 0};
            if (poll(&out, 1, 1000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace movara::sim
