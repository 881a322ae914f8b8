#pragma once

// The serial port under every program: POSIX termios or Win32, without Qt.
//
// Fixed line behaviour: raw, 8 data bits, no flow control, no parity checking, DTR asserted and
// RTS not asserted while open (a port without modem lines, such as a pseudo-terminal, gives a
// warning, not a failure), pending data discarded on open. Exclusive use: on POSIX the lock
// file that Qt's serial port and the standard tools use (/run/lock/LCK..NAME), an flock() on
// the device, and TIOCEXCL; on Windows the system's own exclusive open.

#include "Line.h"
#include "LineVocabulary.h"

#include <memory>
#include <optional>
#include <string>

namespace movara::line {

// The parity is the line vocabulary's (None, Odd, Even).
using movara::Parity;
enum class StopBits { kOne, kTwo };

struct LineSettings {
    std::int32_t baudRate = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::kOne;
    bool operator==(const LineSettings&) const = default;
};

// Bits of one character on the wire: start, data, parity if any, stop.
constexpr int CharacterBitsOf(const LineSettings& s)
{
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + (s.stopBits == StopBits::kTwo ? 2 : 1);
}

// Why an open failed. `text` is the one line to show; the others say more where they apply.
struct OpenError {
    enum class Kind {
        kAlreadyOpen,      // "Device is already open"
        kNotFound,         // the system's text ("No such file or directory")
        kPermissionDenied, // the system's text ("Permission denied")
        kNotASerialPort,   // the system's text ("Inappropriate ioctl for device", "Is a directory")
        kLocked,           // "Permission error while locking the device": the lock file is held
        kInUse,            // "Another program is using the port": flock or TIOCEXCL of another opener
        kOther,            // the system's text
    };
    Kind kind = Kind::kOther;
    std::string text;
    std::string lockFile; // kLocked: the lock file met (empty when none could be made)
    long holderPid = 0;   // kLocked: the process the lock file names, 0 when unknown
    int systemError = 0;  // errno or GetLastError(), 0 when none
};

// The texts of the two kinds of "held by another", the same ones Qt's serial port gives.
inline constexpr const char* kLockedText = "Permission error while locking the device";
inline constexpr const char* kInUseText = "Another program is using the port";
// The text of an open of a port that is open already.
inline constexpr const char* kAlreadyOpenText = "Device is already open";

// The path a port name opens: on POSIX a name holding a '/' as the path it is, a bare name
// under /dev/; on Windows \\.\NAME unless the name already starts with \\.
std::string DevicePath(const std::string& name);

class SerialPort final : public Line {
public:
    SerialPort();
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `name` (see DevicePath) for exclusive use with `settings`. A setting the driver
    // refuses (a rate it cannot make, even parity on a pseudo-terminal) does not fail the open:
    // the port keeps the driver's value for it. False with *error filled otherwise.
    bool Open(const std::string& name, const LineSettings& settings, OpenError* error = nullptr);

    bool IsOpen() const override;
    void Close() override;
    bool Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
    ReadResult Read(std::span<std::uint8_t> into, Clock::time_point deadline) override;
    std::size_t DiscardInput() override;
    NativeHandle Handle() const override;
    std::int64_t CharacterNs() const override;

    // The settings asked for last (those in effect may differ where the driver refused).
    const LineSettings& Settings() const { return settings; }
    // On an open port applied at once; false, and the port as it was, when the driver refuses
    // (the settings asked for are remembered all the same). A closed port just remembers them.
    bool SetBaudRate(std::int32_t rate);
    bool SetParity(Parity parity);

    // Waits until everything written has left the port (tcdrain, FlushFileBuffers).
    void Drain();

    // The modem-line warning of the last open ("cannot set DTR and RTS: ..."), empty when
    // they were set.
    const std::string& Warning() const { return warning; }

    // The name given to Open() and the path opened.
    const std::string& Name() const { return name; }
    const std::string& Path() const { return path; }

private:
    struct System;
    std::unique_ptr<System> system;
    LineSettings settings;
    std::string name;
    std::string path;
    std::string warning;
};

} // namespace movara::line
