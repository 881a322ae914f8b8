#pragma once

#include "SimDevice.h"
#include "SimLine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movara::sim {

// What the line carries back after a request: the bytes the master receives and the character
// framing they go out with.
struct BusReply {
    std::vector<std::uint8_t> bytes; // empty: nobody answers
    int characterBits = 10;
    int answering = 0; // more than one: the replies collided
    std::string unheard; // set when no device is at the master's line settings: theirs
};

// Which of the master's line settings a device must share to hear a request. A pseudo-terminal
// shows the rate and PARODD; even parity looks like none there.
struct LineCheck {
    bool baud = true;
    bool parity = false;
};

// The transmitters on one line. Each sees every frame; a request to 255 is answered by all of
// them at once.
class SimBus {
public:
    SimBus(const std::vector<DeviceConfig>& devices, std::uint32_t seed, LineCheck check);

    // `seen` is the master's line where the line shows it (a pseudo-terminal of our own).
    BusReply Handle(const std::uint8_t* frame, std::size_t length,
                    const std::optional<LineSettings>& seen);

    // Applies the staged writes once the reply is on the line. Returns the baud rate and parity
    // index the line must follow when a device changed them.
    std::optional<std::pair<int, std::uint16_t>> Commit();

    const std::vector<SimDevice>& Devices() const { return devices_; }

private:
    bool Hears(const SimDevice& device, const LineSettings& seen) const;

    std::vector<SimDevice> devices_;
    LineCheck check_;
};

// The bits of a character at a transmitter's parity index.
int CharacterBitsOf(std::uint16_t parityIndex);

} // namespace movara::sim
