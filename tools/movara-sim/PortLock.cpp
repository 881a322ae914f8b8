/*
 * Claims a serial device by creating its lock file and gives it back by deleting that file. The
 * constructor creates the file exclusively; if one exists, it judges from the flock and the
 * process ID inside whether the holder still lives, then throws or removes the file and tries once
 * more. fd_ marks ownership: while it is not negative, the destructor must remove the file.
 */
#include "PortLock.h"

#include "SimLine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace movara::sim {
namespace {

constexpr const char* kLockDirectory = "/run/lock";

// The process named in a lock file, 0 when the text names none.
pid_t HolderOf(int fd)
{
    // Zeroed and read one byte short, so strtol finds a terminator.
    char text[128] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    // Old UUCP locks pad the number with spaces; Qt writes it bare on the first line.
    const long pid = std::strtol(text, &end, 10);
    // Zero and negative numbers are refused because kill() would take them for a process group.
    return end != text && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool Alive(pid_t pid)
{
    // Signal 0 only tests for existence; EPERM means the process exists under another user.
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::string Contents()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::to_string(getpid()) + "\nmovara-sim\n" + host + "\n";
}

} // namespace

std::string PortLock::LockFileFor(const std::string& devicePath)
{
    // "/dev/serial/by-id/x" becomes "LCK..serial_by-id_x".
    std::string name = devicePath.rfind("/dev/", 0) == 0 ? devicePath.substr(5) : devicePath;
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return std::string(kLockDirectory) + "/LCK.." + name;
}

PortLock::PortLock(const std::string& devicePath) : file_(LockFileFor(devicePath))
{
    // Two rounds: the second follows the removal of a stale lock.
    for (int round = 0; round < 2 && fd_ < 0; ++round) {
        fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            break;
        if (errno != EEXIST)
            throw LineError("cannot create the lock file " + file_ + " for " + devicePath + ": " +
                            std::strerror(errno));
        const int held = open(file_.c_str(), O_RDWR | O_CLOEXEC);
        if (held < 0)
            continue; // removed meanwhile
        // A non-zero result means the flock was not obtained.
        const bool locked = flock(held, LOCK_EX | LOCK_NB) != 0;
        const pid_t holder = HolderOf(held);
        if (locked || (holder != 0 && Alive(holder))) {
            close(held);
            throw LineError(devicePath + " is in use by another program" +
                            (holder != 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                            "; its lock file is " + file_);
        }
        // Nobody holds it: a program that died left it behind.
        unlink(file_.c_str());
        close(held);
    }
    if (fd_ < 0)
        throw LineError("cannot take the lock file " + file_ + " for " + devicePath);
    const std::string contents = Contents();
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
        write(fd_, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        // Saved first, since unlink and close may overwrite errno.
        const int error = errno;
        unlink(file_.c_str());
        close(fd_);
        fd_ = -1;
        throw LineError("cannot write the lock file " + file_ + ": " + std::strerror(error));
    }
}

PortLock::PortLock(PortLock&& other) noexcept : file_(std::move(other.file_)), fd_(other.fd_)
{
    // Otherwise the moved-from object's destructor would delete the new owner's lock file.
    other.fd_ = -1;
}

PortLock::~PortLock()
{
    if (fd_ >= 0) {
        unlink(file_.c_str());
        close(fd_);
    }
}

} // namespace movara::sim
