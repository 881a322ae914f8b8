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
    RxFrame.fill(0);
    const int n = std::min<int>(length, kFrameBufferSize - 1);
    std::copy_n(chunk, n, RxFrame.begin());
    FrameLen = n;

    if (n >= 2) {
        if (CrcValid(RxFrame.data(), n)) {
            AssemblyCount = 0; // a whole reply on its own wins over anything gathered
        } else if (length + AssemblyCount >= static_cast<int>(kFrameBufferSize)) {
            AssemblyCount = 0; // overflow: start again empty, examine the chunk alone
        } else {
            std::copy_n(chunk, length, AssemblyBuf.begin() + AssemblyCount);
            FrameLen = AssemblyCount + length;
            std::copy_n(AssemblyBuf.begin(), FrameLen, RxFrame.begin());
            AssemblyCount = FrameLen;
        }
    }

    FrameValid = CrcValid(RxFrame.data(), FrameLen);
    if (FrameLen > 2 && FrameValid)
        AssemblyCount = 0;
    return FrameValid;
}

} // namespace movara
