#include "SimBus.h"

#include "Frames.h"

#include <algorithm>
#include <string>

namespace movara::sim {

int CharacterBits(std::uint16_t parityIndex)
{
    return parityIndex == 0 ? 10 : 11;
}

int BaudFor(std::uint16_t baudIndex)
{
    return std::stoi(kBaudList[baudIndex]);
}

SimBus::SimBus(const std::vector<DeviceConfig>& devices)
{
    for (const DeviceConfig& device : devices)
        devices_.emplace_back(device.state, device.behaviour);
}

BusReply SimBus::Handle(const std::uint8_t* frame, std::size_t length)
{
    BusReply reply;
    for (SimDevice& device : devices_) {
        const std::vector<std::uint8_t> own = device.Handle(frame, length);
        if (own.empty())
            continue;
        if (reply.answering++ == 0) {
            reply.bytes = own;
            reply.characterBits = CharacterBits(device.State().parityIndex);
            continue;
        }
        // Two drivers on RS-485 at once: where either sends a 0 bit the line reads 0.
        reply.bytes.resize(std::max(reply.bytes.size(), own.size()), 0xFF);
        for (std::size_t i = 0; i < own.size(); ++i)
            reply.bytes[i] &= own[i];
    }
    return reply;
}

std::optional<std::pair<int, std::uint16_t>> SimBus::Commit()
{
    std::optional<std::pair<int, std::uint16_t>> line;
    for (SimDevice& device : devices_) {
        if (device.Commit())
            line = {BaudFor(device.State().baudIndex), device.State().parityIndex};
    }
    return line;
}

} // namespace movara::sim
