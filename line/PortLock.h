#pragma once

// The lock file of a serial port, shared with Qt's serial port and the standard tools:
// /run/lock/LCK..NAME, NAME the device path without "/dev/" and with every '/' as '_'. It
// holds the process ID, the program's name, the host, the machine and the boot, one a line,
// as Qt writes it, and an flock() while held. A lock is held when its flock is taken or the
// process it names is alive (in Qt's form or the standard "%10d\n" one); otherwise it is
// stale and taken over. Created 0644 whatever the umask. POSIX only.

#include <string>

namespace movara::line {

struct OpenError;

class PortLock {
public:
    PortLock() = default;
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock(); // releases: removes the file

    // The lock file of a device path, in the given folder (the standard one by default).
    static std::string FileFor(const std::string& devicePath, const std::string& folder = "/run/lock");

    // Takes the lock of `devicePath`; false with *error (kind kLocked) when it is held or
    // cannot be made.
    bool Take(const std::string& devicePath, OpenError* error, const std::string& folder = "/run/lock");
    void Release();
    bool Held() const { return fd >= 0; }
    const std::string& File() const { return file; }

private:
    std::string file;
    int fd = -1;
};

} // namespace movara::line
