#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "SerialPort.h"

namespace movara::sim {

// The line could not be set up or failed while serving; what() says which and why.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The line settings in force: on a pseudo-terminal those the master program set (its end's
// termios shows through the master side), else our own. Linux keeps PARODD on a pty but clears
// PARENB, so odd parity shows and even cannot be told from none.
struct LineSettings {
    int baud = 0; // 0 when the rate is none of the transmitter's
    char parity = 'N'; // 'O', or 'E' on a real device only
};

// The simulator's end of the line: the master side of a pseudo-terminal of its own, or a
// serial device, opened, locked and set as every program opens one (line::SerialPort). Owns
// its descriptors.
class SimLine {
public:
    static SimLine OpenPty(int baud);
    static SimLine OpenDevice(const std::string& path, int baud, char parity);

    SimLine(SimLine&& other) noexcept;
    SimLine& operator=(SimLine&&) = delete;
    SimLine(const SimLine&) = delete;
    ~SimLine();

    int Fd() const { return port_ ? port_->Handle() : fd_; }
    const std::string& Path() const { return path_; }
    bool IsPty() const { return slaveFd_ >= 0; }

    // Takes effect once what was written has left; a pseudo-terminal's settings belong to the
    // client that opened it, so there this does nothing.
    void Apply(int baud, char parity);

    LineSettings Settings() const;

    // What has come, without waiting: the count, or -1 with errno EAGAIN when nothing has, or
    // 0 (end of file) and -1 with another errno when the line is gone.
    ssize_t Read(std::uint8_t* into, std::size_t room);

    // Writes everything, waiting while the line is full; false when it fails for good.
    bool WriteAll(const std::uint8_t* bytes, std::size_t count);

private:
    SimLine(int fd, int slaveFd, std::string path);

    int fd_ = -1;      // our own pseudo-terminal's master
    int slaveFd_ = -1; // held open so the master never sees a hang-up between clients
    std::string path_;
    std::unique_ptr<line::SerialPort> port_; // a device we serve, never our own pseudo-terminal
};

} // namespace movara::sim
