// libFuzzer target: a Modbus TCP reply stream in arbitrary pieces through MbapFraming.
//
// Input: records of one header byte (bit 7: wrap a request first, taking the next transaction
// id; bits 0-5: the piece's length, cut to what is left) and the piece's bytes. Each stretch
// between two requests is also fed byte by byte to a second framing: however the stream is
// cut, the same replies, rejections and leftovers must come out, and the same as the rules
// written out literally give. Every reply handed back is a checksum-valid RTU frame, and a
// reply built for the current transaction comes back whole.

#include "Frames.h"
#include "Mbap.h"
#include "ReplyAssembly.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace movara;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The framing's rules written out literally over one buffer, to hold the real one against.
struct LiteralMbap {
    std::vector<std::uint8_t> buffer;
    bool lost = false;
    std::uint16_t transaction = 0;
    std::uint64_t rejected = 0;
    std::vector<std::vector<std::uint8_t>> frames;

    void Feed(const std::uint8_t* bytes, std::size_t count)
    {
        buffer.insert(buffer.end(), bytes, bytes + count);
        while (buffer.size() >= 7) {
            const unsigned id = buffer[0] << 8 | buffer[1];
            const unsigned protocol = buffer[2] << 8 | buffer[3];
            const std::size_t length = static_cast<std::size_t>(buffer[4] << 8 | buffer[5]);
            if (protocol != 0 || length < 2 || length > 254 || (lost && id != transaction)) {
                if (!lost)
                    ++rejected;
                lost = true;
                buffer.erase(buffer.begin());
                continue;
            }
            lost = false;
            if (buffer.size() < 6 + length)
                return;
            if (id == transaction) {
                std::vector<std::uint8_t> frame(buffer.begin() + 6, buffer.begin() + 6 + static_cast<long>(length));
                frame.resize(length + 2);
                AppendCrc(frame.data(), length);
                frames.push_back(frame);
            } else {
                ++rejected;
            }
            buffer.erase(buffer.begin(), buffer.begin() + 6 + static_cast<long>(length));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MbapFraming cut;
    MbapFraming byteWise;
    std::vector<std::uint8_t> rtuCut;
    std::vector<std::uint8_t> rtuByteWise;
    LiteralMbap literal;
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t header = data[at++];
        std::size_t length = header & 0x3F;
        if (length > size - at)
            length = size - at;
        if (header & 0x80) {
            const auto a = cut.Wrap(request, sizeof request);
            const auto b = byteWise.Wrap(request, sizeof request);
            Check(a == b && a.size() == 12 && a[0] == (cut.TransactionId() >> 8)
                  && a[1] == (cut.TransactionId() & 0xFF));
        }
        if (header & 0x80)
            ++literal.transaction;
        cut.Accept(data + at, length, rtuCut);
        for (std::size_t i = 0; i < length; ++i)
            byteWise.Accept(data + at + i, 1, rtuByteWise);
        literal.Feed(data + at, length);
        at += length;

        Check(rtuCut == rtuByteWise);
        Check(cut.Rejected() == byteWise.Rejected() && cut.Pending() == byteWise.Pending());
        Check(cut.Rejected() == literal.rejected && cut.Pending() == literal.buffer.size());
        Check(cut.Pending() <= kMbapHeaderSize - 1 + kMbapLongestLength);
    }

    // The replies handed back are the literal ones, back to back, each a valid RTU frame.
    std::vector<std::uint8_t> joined;
    for (const auto& frame : literal.frames) {
        Check(frame.size() >= 4 && frame.size() <= kFrameBufferSize && CrcValid(frame.data(), frame.size()));
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    Check(joined == rtuCut);

    // A reply built for the current transaction, after whatever came before, comes back whole
    // unless the stream is still inside an earlier ADU.
    if (cut.Pending() == 0) {
        cut.Wrap(request, sizeof request);
        const std::uint16_t id = cut.TransactionId();
        const std::uint8_t reply[] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                      0, 0, 0, 7, 0x01, 0x03, 0x04, 0x00, 0xEB, 0x02, 0x30};
        std::vector<std::uint8_t> rtu;
        cut.Accept(reply, sizeof reply, rtu);
        const std::vector<std::uint8_t> expected{0x01, 0x03, 0x04, 0x00, 0xEB, 0x02, 0x30, 0x8B, 0x73};
        Check(rtu == expected);
    }
    return 0;
}
