#pragma once

#include <string>

namespace movara::sim {

// The lock file other serial programs honour (Qt's QSerialPort among them): /run/lock/LCK..<name>,
// where <name> is the device path without "/dev/" and with "/" made "_". It holds our process ID,
// program name and host, one a line, and an flock, as Qt's own lock files do. A lock whose
// holder is gone is taken over. Throws LineError when the port is held or cannot be locked.
class PortLock {
public:
    explicit PortLock(const std::string& devicePath);
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&&) = delete;
    PortLock(const PortLock&) = delete;
    ~PortLock();

    static std::string LockFileFor(const std::string& devicePath);

private:
    std::string file_;
    int fd_ = -1;
};

} // namespace movara::sim
