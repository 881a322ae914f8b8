#pragma once

// Who a gateway is, as plain functions: the site (the machine), the line (the serial port), and
// the names built from them that must be unique across a fleet and the same on every start:
// the topic root, the client id and Home Assistant's ids. Standard C++ only; the two readers
// at the end take the facts from the system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movara::cli::publish {

// "<host name>-<6 hex digits>": the short host name in lower case (host names ignore case), and
// digits derived from the machine id, so two machines left at the same default name still
// differ. The machine id itself is never shown (systemd asks programs to derive from it, not
// to publish it). Without a machine id, the host name alone; without either, "movara".
std::string DefaultSiteName(std::string_view hostName, std::string_view machineId);

// --site NAME: one topic level and a label value a person reads: 1 to 64 bytes, no '/', '+',
// '#' and no control characters. Throws UsageError naming --site.
std::string CheckedSiteName(std::string_view text);

// A link in /dev/serial/by-id: its name and the device it resolves to ("/dev/ttyUSB0").
struct ByIdLink {
    std::string name;
    std::string device;
};

// The line's stable name: the /dev/serial/by-id name of the port (which survives replugging
// and renumbering) where there is one, else the port's base name ("/dev/ttyUSB0": "ttyUSB0").
// portDevice is the port with its links resolved. '+' and '#' become '_', so it is one level.
std::string LineName(std::string_view port, std::string_view portDevice, const std::vector<ByIdLink>& links);

// The two names a gateway is known by.
struct GatewayIdentity {
    std::string site;
    std::string line;
};

std::string TopicRoot(std::string_view site, std::string_view line);       // movara/<site>/<line>
std::string DefaultClientId(std::string_view site, std::string_view line); // movara-<site>-<line>

// Home Assistant takes only letters, digits, '_' and '-' in a node id: every other character
// of the topic root becomes '_', then "_<address>". Unique ids add "_<sensor>".
std::string HomeAssistantNodeId(std::string_view topicRoot, std::uint8_t address);
// What every node id of a topic root starts with: the root as a node id, then "_".
std::string HomeAssistantNodeBase(std::string_view topicRoot);
std::string HomeAssistantUniqueId(std::string_view topicRoot, std::uint8_t address, std::string_view sensor);

// The system's facts: /etc/machine-id without its line break ("" when absent), the host name,
// a path with its links resolved (the path itself when it does not resolve). The by-id links
// come from the line layer's port list.
std::string ReadMachineId(const std::string& path = "/etc/machine-id");
std::string HostName();
std::string ResolvedPath(const std::string& path);
// LineName of a port as given on the command line, with the by-id names of the line layer's
// port list.
std::string StableLineName(const std::string& port);

} // namespace movara::cli::publish
