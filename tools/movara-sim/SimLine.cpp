/*
 * Gives the simulator a byte line to serve, either the master side of a pseudo-terminal it creates
 * or a real serial device. OpenPty keeps both descriptors in the object, while OpenDevice leaves
 * the device to a SerialPort; whether port_ is set then decides the path in Apply, Settings, Read
 * and WriteAll. Both paths report to the caller in the manner of read(2), and failures while
 * opening are thrown as LineError. Changing the baud rate or parity of a running device goes
 * through Apply, which first lets the written bytes leave.
 */
#include "SimLine.h"

#include "LineVocabulary.h"
#include "TermiosRates.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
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

// Reads errno as it stands at the call, so it must come straight after the call that failed.
std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The open's failure in the simulator's words: a holder named where one is known.
std::string OpenFailure(const std::string& path, const line::OpenError& error)
{
    using Kind = line::OpenError::Kind;
    switch (error.kind) {
    case Kind::kLocked:
        // The lock counts as held when a process is known, when no system error came with it, or
        // when the error is EEXIST, the lock file being there already. Another error, such as
        // EACCES, means the lock file could not be made, which says nothing about a holder.
        if (error.holderPid != 0 || error.systemError == 0 || error.systemError == EEXIST)
            return path + " is in use by another program"
                   + (error.holderPid != 0 ? " (process " + std::to_string(error.holderPid) + ")" : std::string())
                   + "; its lock file is " + error.lockFile;
        return "cannot take the lock file " + error.lockFile + " for " + path + ": " + std::strerror(error.systemError);
    case Kind::kInUse:
        return path + " is in use by another program (it holds the device locked)";
    case Kind::kNotASerialPort:
        return path + " is not a serial device: " + error.text;
    default:
        return "cannot open " + path + ": " + error.text;
    }
}

// Raw 8-bit, 1 stop bit, receiver on, no modem control, no flow control.
void MakeRaw(termios& tio, int baud, char parity)
{
    cfmakeraw(&tio);
    // Size, stop, parity and flow bits are cleared first because the settings read from the
    // terminal may carry any of them; 'N' then needs no branch below.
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
    // A rate the table does not know becomes 9600 instead of failing.
    const speed_t speed = line::SpeedOfRate(baud).value_or(B9600);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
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

// The descriptors left behind become -1, so the moved-from object's destructor closes nothing and
// each descriptor is closed once.
SimLine::SimLine(SimLine&& other) noexcept
    : fd_(other.fd_), slaveFd_(other.slaveFd_), path_(std::move(other.path_)),
      port_(std::move(other.port_))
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
    // From here the object owns both descriptors, so every throw below closes them through its
    // destructor.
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
    // Only the master is made non-blocking, since the simulator reads and writes there; the slave
    // end is held open and used for flushing.
    SetNonBlocking(master);
    return line;
}

SimLine SimLine::OpenDevice(const std::string& path, int baud, char parity)
{
    auto port = std::make_unique<line::SerialPort>();
    const line::LineSettings settings{baud, 8, ParityOfLetter(parity).value_or(Parity::None),
                                      line::StopBits::kOne};
    line::OpenError error;
    if (!port->Open(path, settings, &error))
        throw LineError(OpenFailure(path, error));
    // Both descriptors stay -1, which makes IsPty false and leaves the destructor nothing of its
    // own to close.
    SimLine line(-1, -1, port->Path());
    line.port_ = std::move(port);
    return line;
}

void SimLine::Apply(int baud, char parity)
{
    if (!port_)
        return;
    // The reply that announced the change still goes out with the old settings.
    port_->Drain();
    port_->SetBaudRate(baud);
    port_->SetParity(ParityOfLetter(parity).value_or(Parity::None));
}

LineSettings SimLine::Settings() const
{
    if (port_) {
        const line::LineSettings& asked = port_->Settings();
        // A rate outside the transmitter's list is given as 0, the same answer the pseudo-terminal
        // path gives below.
        return {BaudIndexOf(asked.baudRate) ? asked.baudRate : 0, LetterOf(asked.parity)};
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) < 0)
        return {};
    LineSettings settings;
    if (const std::optional<std::int32_t> rate = line::RateOfSpeed(cfgetospeed(&tio)); rate && BaudIndexOf(*rate))
        settings.baud = *rate;
    // PARODD is tested before PARENB because it can be set alone here; testing PARENB first would
    // miss odd parity on a Linux pseudo-terminal.
    if (tio.c_cflag & PARODD)
        settings.parity = 'O';
    else if (tio.c_cflag & PARENB)
        settings.parity = 'E';
    return settings;
}

ssize_t SimLine::Read(std::uint8_t* into, std::size_t room)
{
    if (!port_)
        return read(fd_, into, room);
    const line::ReadResult got = port_->Read({into, room}, line::Clock::now());
    switch (got.status) {
    case line::ReadStatus::kData:
        return static_cast<ssize_t>(got.count);
    case line::ReadStatus::kNothing:
        // SerialPort tells its outcome by status, so it is translated: nothing yet becomes -1 with
        // EAGAIN, a lost line becomes 0.
        errno = EAGAIN;
        return -1;
    case line::ReadStatus::kLost:
        break;
    }
    return 0;
}

bool SimLine::WriteAll(const std::uint8_t* bytes, std::size_t count)
{
    if (port_)
        return port_->Write({bytes, count}, line::Clock::now() + std::chrono::seconds(1));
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
                // What the master wrote waits in the slave's input queue, so that is the queue to
                // flush. It is done once per call; if the line is still full afterwards, the poll
                // below waits for room.
                tcflush(slaveFd_, TCIFLUSH);
                flushed = true;
                continue;
            }
            // Waits up to one second for room. The limit starts anew after each piece that gets
            // through, so a slow reader does not fail a long write, but a full second without room
            // does.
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
