#pragma once

// The serial ports of the system, without Qt.

#include <string>
#include <vector>

namespace movara::line {

struct PortName {
    std::string path;                // what Open() takes: /dev/ttyUSB0, COM3
    std::vector<std::string> aliases; // names that survive renumbering: /dev/serial/by-id/...
};

// Linux: the ttys under /sys/class/tty that have a device behind them, in name order, each
// with its /dev/serial/by-id names. Windows: the serial device map of the registry, in its
// enumeration order; throws std::runtime_error with the registry's text when a value cannot be
// read. The roots are for tests.
std::vector<PortName> ListSerialPorts(const std::string& sysClassTty = "/sys/class/tty",
                                      const std::string& byIdFolder = "/dev/serial/by-id",
                                      const std::string& devFolder = "/dev");

} // namespace movara::line
