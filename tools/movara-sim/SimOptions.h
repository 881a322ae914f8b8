#pragma once

#include "SimBus.h"
#include "SimDevice.h"

#include "PortAddress.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace movara::sim {

// A command line the simulator cannot run with; what() is the one-line message for stderr.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a reply is cut into pieces written apart: the sizes of the first pieces (the rest of the
// reply is the last one), and the pause between two pieces.
struct SplitReply {
    std::vector<std::size_t> pieces;
    int gapMs = 5;
};

// Random bytes written ahead of each reply.
struct NoiseBurst {
    std::optional<std::size_t> bytes; // none: 3 to 6
    std::optional<int> gapMs;         // none: a silence that makes it a frame of its own
};

struct SimOptions {
    std::string port; // empty: serve a pseudo-terminal of our own
    std::optional<ListenAddress> listen; // serve TCP clients instead of a line
    std::vector<DeviceConfig> devices{DeviceConfig{}};
    SplitReply split;
    std::optional<NoiseBurst> noise;
    LineCheck lineCheck;
    int turnaroundMs = 0;
    bool pace = false;
    std::string logPath;
    std::optional<std::uint32_t> seed;
    bool help = false;
    bool version = false;
};

// Throws OptionError for an unknown option, a missing value or a value out of range.
SimOptions ParseSimOptions(int argc, const char* const* argv);

// Generated from the same table the parser uses, so every option is listed.
std::string SimHelpText();

} // namespace movara::sim
