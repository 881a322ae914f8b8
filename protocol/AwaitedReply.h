#pragma once

// Framing a reply by what the request awaits, for a master that keeps every byte received
// since its request: the reply is found wherever it starts in those bytes (line noise ahead
// of it is skipped) and however the line cut it into pieces.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace movara {

// The reply a request calls for: from the address the request went to, with the request's
// function, either the normal reply of a known length or an exception of that function.
struct AwaitedReply {
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::size_t length = 0; // of the normal reply, checksum included
    // The bytes of the normal reply after address and function that are known in advance: the
    // byte count of a read, the first register and count of a write's echo.
    std::vector<std::uint8_t> knownHead;
};

// For a request of function 03, 06 or 16 (the frame with its checksum). Another function
// awaits only an exception.
AwaitedReply AwaitedReplyTo(const std::uint8_t* request, std::size_t length);

struct FrameMatch {
    enum Kind { None, Reply, Exception };
    Kind kind = None;
    std::size_t offset = 0; // where the frame starts in the bytes given
    std::size_t length = 0;
};

// The first complete, checksum-valid awaited frame in the bytes, or None.
FrameMatch FindAwaitedFrame(const AwaitedReply& awaited, const std::uint8_t* bytes, std::size_t count);

// Why bytes that held no awaited frame were not taken, for a master's statistics.
enum class Rejection {
    None,         // nothing arrived
    BadChecksum,  // no checksum-valid frame among the bytes
    WrongAddress, // a valid frame from another address
    WrongLength,  // a valid frame from the awaited address, of another kind or length
};
Rejection WhyRejected(const AwaitedReply& awaited, const std::uint8_t* bytes, std::size_t count);

} // namespace movara
