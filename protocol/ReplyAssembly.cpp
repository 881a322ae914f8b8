#include "ReplyAssembly.h"

#include "Crc16.h"

#include <algorithm>

namespace movara {

bool CrcValid(const std::uint8_t* frame, std::size_t length)
{
    if (length < 2)
        return false;
    const std::uint16_t crc = Crc16(frame, length - 2);
    return frame[length - 2] == (crc >> 8) && frame[length - 1] == (crc & 0xFF);
}

bool ReplyAssembly::AcceptChunk(const std::uint8_t* chunk, std::uint16_t length)
{
    // Every byte at or beyond FrameLen is already 0, so clearing the last frame's bytes fills
    // all 256 with zeros (a full 256-byte fill costs more than the rest of the call).
    std::fill_n(RxFrame.begin(), FrameLen, std::uint8_t{0});
    const int n = std::min<int>(length, kFrameBufferSize - 1);
    // The chunk alone is judged where it lies; RxFrame is then written once, with the
    // gathered bytes (if any) ahead of the chunk.
    bool valid = CrcValid(chunk, n);
    int gathered = 0;
    int frameLen = n;

    if (n >= 2) {
        if (valid) {
            AssemblyCount = 0; // a whole reply on its own wins over anything gathered
        } else if (length + AssemblyCount >= static_cast<int>(kFrameBufferSize)) {
            AssemblyCount = 0; // overflow: start again empty, examine the chunk alone
        } else {
            std::copy_n(chunk, length, AssemblyBuf.begin() + AssemblyCount);
            gathered = AssemblyCount;
            frameLen = AssemblyCount + length;
            AssemblyCount = frameLen; // the gathered bytes stay in the buffer
        }
    }

    std::copy_n(AssemblyBuf.begin(), gathered, RxFrame.begin());
    std::copy_n(chunk, frameLen - gathered, RxFrame.begin() + gathered);
    FrameLen = frameLen;
    // Joined to nothing, the frame is the chunk and its verdict stands.
    if (gathered > 0)
        valid = CrcValid(RxFrame.data(), FrameLen);
    FrameValid = valid;

    if (FrameLen > 2 && FrameValid)
        AssemblyCount = 0;
    return FrameValid;
}

} // namespace movara
