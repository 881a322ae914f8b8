/*
 * Finds the reply to a Modbus RTU request inside a run of received bytes. AwaitedReplyTo derives
 * from the request what the reply must look like, and FindAwaitedFrame tries that pattern at
 * successive offsets. WhyRejected classifies bytes in which that search found nothing; it does not
 * repeat the search, so call it only after a None.
 */
#include "AwaitedReply.h"

#include "ReplyAssembly.h"

#include <algorithm>

namespace movara {

namespace {

constexpr std::size_t kExceptionLength = 5;
// The longest frame the bytes are searched for when telling why they were rejected.
constexpr std::size_t kLongestFrame = 256;

} // namespace

AwaitedReply AwaitedReplyTo(const std::uint8_t* request, std::size_t length)
{
    AwaitedReply awaited;
    if (length < 4)
        return awaited;
    awaited.address = request[0];
    awaited.function = request[1];
    if (awaited.function == 0x03 && length >= 8) {
        const std::size_t count = static_cast<std::size_t>(request[4]) << 8 | request[5];
        const std::size_t byteCount = 2 * count;
        // A count of 125 gives 250 data bytes and a 255-byte reply; 126 leaves length at 0, so
        // only an exception can match.
        if (byteCount <= 250) {
            awaited.length = 5 + byteCount;
            awaited.knownHead = {static_cast<std::uint8_t>(byteCount)};
        }
    } else if ((awaited.function == 0x06 || awaited.function == 0x10) && length >= 8) {
        // The echo: first register and count (16), or register and value (06), as sent.
        awaited.length = 8;
        awaited.knownHead.assign(request + 2, request + 6);
    }
    return awaited;
}

FrameMatch FindAwaitedFrame(const AwaitedReply& awaited, const std::uint8_t* bytes, std::size_t count)
{
    // An exception, at five bytes the shortest frame, sets the bound; a normal reply is checked
    // against count separately.
    for (std::size_t i = 0; i + kExceptionLength <= count; ++i) {
        if (bytes[i] != awaited.address)
            continue;
        const std::uint8_t function = bytes[i + 1];
        if (function == (awaited.function | 0x80) && CrcValid(bytes + i, kExceptionLength))
            return {FrameMatch::Exception, i, kExceptionLength};
        if (function != awaited.function || awaited.length == 0 || i + awaited.length > count)
            continue;
        if (std::equal(awaited.knownHead.begin(), awaited.knownHead.end(), bytes + i + 2)
            && CrcValid(bytes + i, awaited.length))
            return {FrameMatch::Reply, i, awaited.length};
    }
    return {};
}

Rejection WhyRejected(const AwaitedReply& awaited, const std::uint8_t* bytes, std::size_t count)
{
    if (count == 0)
        return Rejection::None;
    bool otherAddress = false;
    for (std::size_t i = 0; i + 4 <= count; ++i) {
        const std::size_t longest = std::min(count - i, kLongestFrame);
        for (std::size_t n = 4; n <= longest; ++n) {
            if (!CrcValid(bytes + i, n))
                continue;
            // A valid frame from the awaited address settles the answer at once; one from
            // elsewhere is only remembered, as a later offset may still hold the former.
            if (bytes[i] == awaited.address)
                return Rejection::WrongLength;
            otherAddress = true;
        }
    }
    return otherAddress ? Rejection::WrongAddress : Rejection::BadChecksum;
}

} // namespace movara
