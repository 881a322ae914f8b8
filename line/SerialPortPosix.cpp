#include "SerialPort.h"

#include "PortLock.h"
#include "TermiosRates.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
// The kernel's termios with the rate as a number (TCGETS2, TCSETS2): the way to a rate that has
// no B constant. Declared here, as the kernel's own header clashes with <termios.h>.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
#endif

namespace movara::line {
namespace {

// Reads in a row within a second that found nothing although the port said it had bytes, with
// no byte between them, after which a port that still answers tcgetattr() counts as gone all
// the same: a read that keeps failing spins at hundreds of thousands a second, while another
// reader taking the bytes costs one a burst.
constexpr int kEmptyReadsBeforeLoss = 1000;
constexpr std::int64_t kEmptyReadWindowNs = 1'000'000'000;

constexpr const char* kGoneText = "The device was removed or its other end closed";

#ifdef __linux__
constexpr tcflag_t kOtherRate = 0010000; // BOTHER: the rate is c_ospeed's number

// A rate without a B constant, asked of the driver by its number; false when it refuses.
bool SetOtherRate(int fd, std::int32_t baud)
{
    struct termios2 t {};
    if (baud <= 0 || ::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
    t.c_cflag |= kOtherRate;
    t.c_ispeed = t.c_ospeed = speed_t(baud);
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

// The rate in effect as a number, whichever way it was set; 0 when unknown.
std::int32_t RateInEffect(int fd)
{
    struct termios2 t {};
    return ::ioctl(fd, TCGETS2, &t) == 0 ? std::int32_t(t.c_ospeed) : 0;
}
#else
bool SetOtherRate(int, std::int32_t) { return false; }

std::int32_t RateInEffect(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return 0;
    return RateOfSpeed(::cfgetospeed(&t)).value_or(0);
}
#endif

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int MsUntil(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return -1;
    const Clock::time_point now = Clock::now();
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Parity off clears PARODD as well: left behind, it makes the line odd again wherever PARENB is
// not in effect (a pseudo-terminal shows it as odd).
void PutParity(termios& t, Parity parity)
{
    t.c_cflag &= ~tcflag_t(PARENB | PARODD);
    if (parity == Parity::Odd)
        t.c_cflag |= PARENB | PARODD;
    else if (parity == Parity::Even)
        t.c_cflag |= PARENB;
}

void PutLine(termios& t, const LineSettings& s)
{
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | CRTSCTS);
    t.c_cflag |= s.dataBits == 5 ? CS5 : s.dataBits == 6 ? CS6 : s.dataBits == 7 ? CS7 : CS8;
    if (s.stopBits == StopBits::kTwo)
        t.c_cflag |= CSTOPB;
    PutParity(t, s.parity);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // A rate without a B constant is asked for by its number afterwards (SetOtherRate).
    if (const std::optional<speed_t> speed = SpeedOfRate(s.baudRate)) {
        ::cfsetispeed(&t, *speed);
        ::cfsetospeed(&t, *speed);
    }
}

OpenError::Kind KindOf(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return OpenError::Kind::kNotFound;
    case EACCES:
    case EPERM: return OpenError::Kind::kPermissionDenied;
    case EISDIR:
    case ENOTTY: return OpenError::Kind::kNotASerialPort;
    case EBUSY: return OpenError::Kind::kInUse;
    default: return OpenError::Kind::kOther;
    }
}

bool Fail(OpenError* error, int systemError)
{
    if (error) {
        *error = {};
        error->kind = KindOf(systemError);
        // Another user's TIOCEXCL and another opener's flock are the same thing to the user.
        error->text = error->kind == OpenError::Kind::kInUse ? kInUseText : std::strerror(systemError);
        error->systemError = systemError;
    }
    return false;
}

} // namespace

struct SerialPort::System {
    int fd = -1;
    PortLock lock;
    std::int32_t appliedRate = 9600;
    bool exclusive = false;
    int emptyReads = 0;
    std::int64_t firstEmptyReadNs = 0;

    // Whether the device behind the descriptor is still there: a removed adapter fails
    // tcgetattr(), a pseudo-terminal whose other end closed reports a hang-up.
    bool StillThere() const
    {
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
    }

    // The rate in effect, which the driver may have kept when it refused the one asked for.
    void ReadBackRate()
    {
        if (const std::int32_t rate = RateInEffect(fd); rate > 0)
            appliedRate = rate;
    }

    void CloseAll()
    {
        if (fd >= 0) {
            ::tcflush(fd, TCIOFLUSH);
            // The exclusive flag outlives the descriptor (a pseudo-terminal's while its master
            // is open): cleared, so that the next opener is not refused.
            if (exclusive)
                ::ioctl(fd, TIOCNXCL);
            exclusive = false;
            ::close(fd);
            fd = -1;
        }
        lock.Release();
    }
};

std::string DevicePath(const std::string& name)
{
    return name.find('/') != std::string::npos ? name : "/dev/" + name;
}

SerialPort::SerialPort() : system(std::make_unique<System>()) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& portName, const LineSettings& wanted, OpenError* error)
{
    if (IsOpen()) {
        if (error) {
            *error = {};
            error->kind = OpenError::Kind::kAlreadyOpen;
            error->text = kAlreadyOpenText;
        }
        return false;
    }
    const std::string devicePath = DevicePath(portName);
    // The lock file first, as Qt does, so a second opener of the same name meets the lock.
    if (!system->lock.Take(devicePath, error))
        return false;
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int failure = errno;
        system->lock.Release();
        return Fail(error, failure);
    }
    system->fd = fd;
    // The lock file is per name; the flock is on the device itself, whatever it is called.
    // Taken before TIOCEXCL, so a refused opener leaves the holder's device as it was.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int failure = errno == EWOULDBLOCK ? EBUSY : errno;
        system->CloseAll();
        return Fail(error, failure);
    }
    termios t{};
    system->exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    if (!system->exclusive || ::tcgetattr(fd, &t) != 0) {
        const int failure = errno;
        system->CloseAll();
        return Fail(error, failure);
    }
    PutLine(t, wanted);
    // What the driver refuses (even parity on a pseudo-terminal, a rate it cannot make) it
    // leaves as it was.
    ::tcsetattr(fd, TCSANOW, &t);
    if (!SpeedOfRate(wanted.baudRate))
        SetOtherRate(fd, wanted.baudRate);
    system->ReadBackRate();
    warning.clear();
    const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 || ::ioctl(fd, TIOCMBIC, &rts) != 0)
        warning = std::string("cannot set DTR and RTS: ") + std::strerror(errno);
    ::tcflush(fd, TCIOFLUSH);
    settings = wanted;
    name = portName;
    path = devicePath;
    lostReason.clear();
    system->emptyReads = 0;
    return true;
}

bool SerialPort::IsOpen() const { return system->fd >= 0; }

void SerialPort::Close() { system->CloseAll(); }

NativeHandle SerialPort::Handle() const { return system->fd; }

std::int64_t SerialPort::CharacterNs() const
{
    return CharactersNs(1, CharacterBitsOf(settings), system->appliedRate);
}

bool SerialPort::SetBaudRate(std::int32_t rate)
{
    settings.baudRate = rate;
    if (!IsOpen())
        return true;
    if (const std::optional<speed_t> speed = SpeedOfRate(rate)) {
        termios t{};
        if (::tcgetattr(system->fd, &t) != 0)
            return false;
        ::cfsetispeed(&t, *speed);
        ::cfsetospeed(&t, *speed);
        if (::tcsetattr(system->fd, TCSANOW, &t) != 0)
            return false;
    } else if (!SetOtherRate(system->fd, rate)) {
        return false;
    }
    system->ReadBackRate();
    return system->appliedRate == rate;
}

bool SerialPort::SetParity(Parity parity)
{
    settings.parity = parity;
    if (!IsOpen())
        return true;
    termios t{};
    if (::tcgetattr(system->fd, &t) != 0)
        return false;
    PutParity(t, parity);
    const tcflag_t wanted = t.c_cflag & (PARENB | PARODD);
    if (::tcsetattr(system->fd, TCSANOW, &t) != 0 || ::tcgetattr(system->fd, &t) != 0)
        return false;
    return (t.c_cflag & (PARENB | PARODD)) == wanted;
}

void SerialPort::Drain()
{
    if (IsOpen())
        ::tcdrain(system->fd);
}

bool SerialPort::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!IsOpen())
            return false;
        const ssize_t n = ::write(system->fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{system->fd, POLLOUT, 0};
            const int ms = MsUntil(deadline);
            if (ms == 0 || (::poll(&p, 1, ms) == 0 && MsUntil(deadline) == 0))
                return false;
            continue;
        }
        lostReason = std::string("Write failed: ") + std::strerror(n < 0 ? errno : EIO);
        system->CloseAll();
        return false;
    }
    return true;
}

ReadResult SerialPort::Read(std::span<std::uint8_t> into, Clock::time_point deadline)
{
    if (!IsOpen())
        return {0, IsLost() ? ReadStatus::kLost : ReadStatus::kNothing};
    pollfd p{system->fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, MsUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return {};
    ssize_t n = -1;
    if (ready > 0 && (p.revents & POLLIN) != 0 && !into.empty())
        n = ::read(system->fd, into.data(), into.size());
    if (n > 0) {
        system->emptyReads = 0;
        return {std::size_t(n), ReadStatus::kData};
    }
    if (into.empty() && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
        return {};
    // Told there was something, found nothing. Another reader of the device taking the bytes
    // is no loss; only a device that is gone, or that fails every read, ends the line.
    if (system->StillThere()) {
        const std::int64_t now = NowNs();
        if (system->emptyReads == 0 || now - system->firstEmptyReadNs > kEmptyReadWindowNs) {
            system->emptyReads = 0;
            system->firstEmptyReadNs = now;
        }
        if (++system->emptyReads < kEmptyReadsBeforeLoss)
            return {};
    }
    lostReason = kGoneText;
    system->CloseAll();
    return {0, ReadStatus::kLost};
}

std::size_t SerialPort::DiscardInput()
{
    if (!IsOpen())
        return 0;
    int waiting = 0;
    if (::ioctl(system->fd, FIONREAD, &waiting) != 0 || waiting < 0)
        waiting = 0;
    ::tcflush(system->fd, TCIFLUSH);
    return std::size_t(waiting);
}

} // namespace movara::line
