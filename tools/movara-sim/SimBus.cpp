/*
 * Passes each request to the simulated devices and merges their answers into what a master would
 * receive on a shared line. Handle skips devices whose line settings differ from the master's and,
 * if none hears, names the settings they use. Writes only take effect in Commit, called after the
 * reply has gone out.
 */
#include "SimBus.h"

#include "Frames.h"
#include "LineVocabulary.h"

#include <algorithm>
#include <string>

namespace movara::sim {

int CharacterBitsOf(std::uint16_t parityIndex)
{
    return CharacterBits(ParityOfIndex(parityIndex).value());
}

SimBus::SimBus(const std::vector<DeviceConfig>& devices, std::uint32_t seed, LineCheck check)
    : check_(check)
{
    // Adding the address gives devices at different addresses different noise, repeatable for the
    // same seed.
    for (const DeviceConfig& device : devices)
        devices_.emplace_back(device, seed + device.state.address);
}

bool SimBus::Hears(const SimDevice& device, const LineSettings& seen) const
{
    const DeviceState& state = device.State();
    if (check_.baud && seen.baud != BaudRateOf(state.baudIndex))
        return false;
    // Only odd against not odd counts: a master at E is heard by a device at N.
    return !check_.parity || (seen.parity == 'O') == (ParityLetterOf(state.parityIndex) == 'O');
}

BusReply SimBus::Handle(const std::uint8_t* frame, std::size_t length,
                        const std::optional<LineSettings>& seen)
{
    BusReply reply;
    std::vector<std::string> settings;
    bool heard = false;
    for (SimDevice& device : devices_) {
        if (seen && !Hears(device, *seen)) {
            const std::string own = std::to_string(BaudRateOf(device.State().baudIndex)) + " " +
                                    ParityLetterOf(device.State().parityIndex);
            if (std::find(settings.begin(), settings.end(), own) == settings.end())
                settings.push_back(own);
            continue;
        }
        heard = true;
        const std::vector<std::uint8_t> own = device.Handle(frame, length);
        if (own.empty())
            continue;
        // The first answer also sets the character framing; later ones only alter the bytes.
        if (reply.answering++ == 0) {
            reply.bytes = own;
            reply.characterBits = CharacterBitsOf(device.State().parityIndex);
            continue;
        }
        // Two drivers on RS-485 at once: where either sends a 0 bit the line reads 0.
        reply.bytes.resize(std::max(reply.bytes.size(), own.size()), 0xFF);
        // 0x01 and 0x02 collide to 0x00; the 0xFF padding lets the longer reply's tail through
        // unchanged.
        for (std::size_t i = 0; i < own.size(); ++i)
            reply.bytes[i] &= own[i];
    }
    if (!heard) {
        reply.unheard = settings.size() == 1 ? "device at " : "devices at ";
        for (std::size_t i = 0; i < settings.size(); ++i)
            reply.unheard += (i ? ", " : "") + settings[i];
    }
    return reply;
}

std::optional<std::pair<int, std::uint16_t>> SimBus::Commit()
{
    std::optional<std::pair<int, std::uint16_t>> line;
    // No early exit, since every device must commit; the last one that changed its line decides
    // the result.
    for (SimDevice& device : devices_) {
        if (device.Commit())
            line = {BaudRateOf(device.State().baudIndex), device.State().parityIndex};
    }
    return line;
}

} // namespace movara::sim
