#pragma once

// A line to a device: the serial port today, a network connection beside it later. The
// programs without Qt drive it from their poll loop (Handle() is what to wait on); the window
// watches the same handle with a notifier. Standard C++ and the system's API only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace movara::line {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// A waitable handle: signalled when Read() has something to give (or the line is lost).
using NativeHandle = void*;
inline const NativeHandle kNoHandle = nullptr;
#else
// A file descriptor: readable when Read() has something to give (or the line is lost).
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// What a read came to. kNothing is no fault: the deadline passed, or the bytes the system
// announced were taken by another reader of the same device.
enum class ReadStatus { kData, kNothing, kLost };

struct ReadResult {
    std::size_t count = 0; // bytes placed in the buffer
    ReadStatus status = ReadStatus::kNothing;
};

class Line {
public:
    virtual ~Line() = default;

    virtual bool IsOpen() const = 0;
    // Closing a line that is not open does nothing. Pending output is dropped.
    virtual void Close() = 0;

    // Hands every byte to the system, waiting while its queue is full (never longer than the
    // deadline). False, and the line lost, when the bytes could not all go; false without a
    // loss when the line is closed or the deadline passed first.
    virtual bool Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) = 0;

    // Waits until bytes have come or the deadline passes (a deadline in the past looks only at
    // what is there), then reads as many as fit. A line found gone is closed and reports kLost
    // once; later reads report kLost again without a system call.
    virtual ReadResult Read(std::span<std::uint8_t> into, Clock::time_point deadline) = 0;

    // Drops what has come and not been read yet; returns how many bytes that was, where the
    // system tells (0 otherwise).
    virtual std::size_t DiscardInput() = 0;

    // What a poll loop waits on while the line is open; kNoHandle when closed.
    virtual NativeHandle Handle() const = 0;

    // True once the line went away by itself (unplugged, far end closed, failing for good);
    // LostReason() says why. Cleared by the next successful open.
    bool IsLost() const { return !lostReason.empty(); }
    const std::string& LostReason() const { return lostReason; }

    // Nanoseconds one character takes on the wire, 0 where the line has no such time (a
    // network connection). For a master that keeps the silence between frames.
    virtual std::int64_t CharacterNs() const { return 0; }

protected:
    std::string lostReason;
};

} // namespace movara::line
