#pragma once

#include <cstddef>
#include <cstdint>

namespace movara {

class ReplyAssembly;
class TComm;

// Every request leaves through here: drop the gathered reply bytes, queue the frame, and hold
// the calling thread 30 ms. Returns true.
bool SendFrame(TComm& comm, ReplyAssembly& assembly, const std::uint8_t* bytes, std::size_t count);

} // namespace movara
