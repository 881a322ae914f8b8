#pragma once

#include "SimDevice.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace movara::sim {

// A command line the simulator cannot run with; what() is the one-line message for stderr.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SplitReply {
    std::size_t firstBytes = 0;
    int pauseMs = 0;
};

struct SimOptions {
    std::string port; // empty: serve a pseudo-terminal of our own
    int baud = 9600;
    char parity = 'N';
    DeviceState device;
    Behaviour behaviour;
    std::optional<SplitReply> split;
    bool noise = false;
    int delayMs = 0;
    std::string logPath;
    std::optional<std::uint32_t> seed;
    bool help = false;
    bool version = false;
};

// Throws OptionError for an unknown option, a missing value or a value out of range.
SimOptions ParseSimOptions(int argc, const char* const* argv);

const char* SimHelpText();

} // namespace movara::sim
