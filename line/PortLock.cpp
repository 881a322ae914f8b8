#include "PortLock.h"

#include "SerialPort.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movara::line {
namespace {

// The process a lock file names, 0 when its text names none. Qt writes the number bare on the
// first line, the standard form pads it to ten characters; strtol skips the padding.
long HolderOf(int fd)
{
    char text[128] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

bool Alive(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The first line of a small system file, without a stream (this runs on every open).
std::string FirstLineOf(const char* file)
{
    char text[256];
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text) : -1;
    if (fd >= 0)
        ::close(fd);
    const std::string all(text, got > 0 ? std::size_t(got) : 0);
    return all.substr(0, all.find('\n'));
}

// Qt's lock-file form, so that Qt's own staleness check recognises the holder: the process ID,
// the program's name as /proc shows it (Qt compares the two), the host, the machine and the boot.
std::string Contents()
{
    std::string program;
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        program.assign(exe, std::size_t(n));
        program = program.substr(program.rfind('/') + 1);
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string machine = FirstLineOf("/etc/machine-id");
    if (machine.empty())
        machine = FirstLineOf("/var/lib/dbus/machine-id");
    return std::to_string(::getpid()) + "\n" + program + "\n" + host + "\n" + machine + "\n"
           + FirstLineOf("/proc/sys/kernel/random/boot_id") + "\n";
}

bool Fail(OpenError* error, const std::string& file, long holder, int systemError)
{
    if (error) {
        error->kind = OpenError::Kind::kLocked;
        error->text = kLockedText;
        error->lockFile = file;
        error->holderPid = holder;
        error->systemError = systemError;
    }
    return false;
}

} // namespace

std::string PortLock::FileFor(const std::string& devicePath, const std::string& folder)
{
    std::string name = devicePath.rfind("/dev/", 0) == 0 ? devicePath.substr(5) : devicePath;
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return folder + "/LCK.." + name;
}

PortLock::PortLock(PortLock&& other) noexcept : file(std::move(other.file)), fd(other.fd)
{
    other.fd = -1;
}

PortLock& PortLock::operator=(PortLock&& other) noexcept
{
    if (this != &other) {
        Release();
        file = std::move(other.file);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

PortLock::~PortLock() { Release(); }

void PortLock::Release()
{
    if (fd >= 0) {
        ::unlink(file.c_str());
        ::close(fd);
        fd = -1;
    }
}

bool PortLock::Take(const std::string& devicePath, OpenError* error, const std::string& folder)
{
    Release();
    file = FileFor(devicePath, folder);
    // Two rounds: the second follows the removal of a stale lock.
    for (int round = 0; round < 2; ++round) {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            break;
        if (errno != EEXIST)
            return Fail(error, file, 0, errno);
        const int held = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (held < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            return Fail(error, file, 0, errno);
        }
        // The flock keeps a second taker from removing it while this one decides.
        const bool locked = ::flock(held, LOCK_EX | LOCK_NB) != 0;
        const long holder = HolderOf(held);
        // One that names no process may be a taker's that has not written it yet.
        struct stat info {};
        const bool fresh = holder == 0 && ::fstat(held, &info) == 0 && std::abs(::time(nullptr) - info.st_mtime) < 2;
        if (locked || fresh || (holder != 0 && Alive(holder))) {
            ::close(held);
            return Fail(error, file, holder, 0);
        }
        // Nobody holds it: a program that ended left it behind.
        ::unlink(file.c_str());
        ::close(held);
    }
    if (fd < 0)
        return Fail(error, file, 0, EEXIST);
    // The mode of open() is cut by the umask; a lock file others can rewrite is no lock.
    const std::string contents = Contents();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0644) != 0
        || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        const int failure = errno;
        ::unlink(file.c_str());
        ::close(fd);
        fd = -1;
        return Fail(error, file, 0, failure);
    }
    return true;
}

} // namespace movara::line
