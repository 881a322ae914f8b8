#pragma once

#include "Frames.h"

#include <cstddef>
#include <cstdint>

namespace movara {

// True when the frame is at least 2 bytes long and ends in the CRC of what precedes it.
// FF FF is valid: the checksum of zero bytes is 0xFFFF.
bool CrcValid(const std::uint8_t* frame, std::size_t length);

// Turns each received chunk into the frame to examine next, gathering a reply that arrives
// split over several chunks. One instance lives as long as the connection's owner.
class ReplyAssembly {
public:
    // Drops whatever was gathered; done before every request.
    void Reset() { AssemblyCount = 0; }

    // Leaves the frame to examine in Frame()/Length() and returns whether it is CRC-valid.
    bool AcceptChunk(const std::uint8_t* chunk, std::uint16_t length);

    const FrameBuffer& Frame() const { return RxFrame; }
    int Length() const { return FrameLen; }
    bool Valid() const { return FrameValid; }
    int Gathered() const { return AssemblyCount; }

private:
    FrameBuffer RxFrame{};
    int FrameLen = 0;
    FrameBuffer AssemblyBuf{};
    int AssemblyCount = 0;
    bool FrameValid = false;
};

} // namespace movara
