#pragma once

// --devices FILE: what a technician knows about the transmitters on a line, by address: a name
// and an area, for Home Assistant, the published state and the metrics' labels. The file is a
// small INI, and a TOML file when its values are quoted:
//
//   # The transmitters on the boiler-house line.
//   [1]
//   name = "Boiler room"
//   area = Basement
//
// Standard C++ only. Every error names the file and the line.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace movara::cli::publish {

struct DeviceEntry {
    std::string name; // empty: not given
    std::string area;
    bool operator==(const DeviceEntry&) const = default;
};
using DeviceTable = std::map<std::uint8_t, DeviceEntry>;

// Throws UsageError "--devices FILE:LINE: ...".
DeviceTable ParseDevicesFile(std::string_view text, const std::string& fileName);
// Reads FILE (at most 1 MiB) and parses it; an unreadable file is a UsageError too.
DeviceTable ReadDevicesFile(const std::string& path);

} // namespace movara::cli::publish
