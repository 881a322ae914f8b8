/*
 * Derives the names a gateway goes by from its machine and serial port. Site and line are joined
 * into the topic root and the client id; the root then yields the Home Assistant node base, which
 * the node id extends with the address and the unique id with the sensor. The functions keep no
 * state between calls, so equal inputs give equal names. The later ones query the system, and
 * StableLineName feeds what they find to LineName.
 */
#include "Identity.h"

#include "Options.h"
#include "PortNames.h"
#include "SerialPort.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace movara::cli::publish {
namespace {

// Replaces the MQTT level separator and the two wildcards, so the result cannot split a topic or
// act as a filter.
std::string OneLevel(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c == '+' || c == '#' || c == '/')
            c = '_';
    }
    return out;
}

// Trailing slashes go first, so "/dev/ttyUSB0/" still gives "ttyUSB0". A lone "/" gives an empty
// string, which LineName replaces with "port".
std::string BaseName(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return std::string(path);
}

// FNV-1a, 64 bits: enough to tell a fleet's machines apart, and the same everywhere.
std::uint64_t Fnv1a(std::string_view text)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

} // namespace

std::string DefaultSiteName(std::string_view hostName, std::string_view machineId)
{
    std::string host(hostName.substr(0, hostName.find('.')));
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    host = OneLevel(host);
    if (machineId.empty())
        return host.empty() ? "movara" : host;
    char id[8];
    // The mask keeps the number to six hex digits, which with the closing zero take seven of the
    // eight bytes.
    std::snprintf(id, sizeof id, "%06x", static_cast<unsigned>(Fnv1a("movara-site:" + std::string(machineId)) & 0xffffff));
    return (host.empty() ? std::string("movara") : host) + "-" + id;
}

std::string CheckedSiteName(std::string_view text)
{
    if (text.empty() || text.size() > 64)
        throw UsageError("--site must be 1 to 64 characters, not " + Shown(text));
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f)
            throw UsageError("--site is one topic level, without '/', '+', '#' or control characters: " + Shown(text));
    }
    return std::string(text);
}

std::string LineName(std::string_view port, std::string_view portDevice, const std::vector<ByIdLink>& links)
{
    std::vector<std::string> names;
    // Devices are compared as plain text, so both sides must be resolved paths. Several links may
    // lead to one device.
    for (const ByIdLink& l : links) {
        if (l.device == portDevice)
            names.push_back(l.name);
    }
    // The same choice on every start, whatever order the folder lists them in.
    if (!names.empty())
        return OneLevel(*std::min_element(names.begin(), names.end()));
    const std::string base = OneLevel(BaseName(port));
    return base.empty() ? std::string("port") : base;
}

std::string TopicRoot(std::string_view site, std::string_view line)
{
    return "movara/" + std::string(site) + "/" + std::string(line);
}

std::string DefaultClientId(std::string_view site, std::string_view line)
{
    return "movara-" + std::string(site) + "-" + std::string(line);
}

std::string HomeAssistantNodeBase(std::string_view topicRoot)
{
    // "movara/pi/ttyUSB1" becomes "movara_pi_ttyUSB1_". The closing '_' keeps this base from also
    // being the start of the ids of ttyUSB10.
    std::string id;
    for (char c : topicRoot)
        id += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return id + "_";
}

std::string HomeAssistantNodeId(std::string_view topicRoot, std::uint8_t address)
{
    return HomeAssistantNodeBase(topicRoot) + std::to_string(address);
}

std::string HomeAssistantUniqueId(std::string_view topicRoot, std::uint8_t address, std::string_view sensor)
{
    return HomeAssistantNodeId(topicRoot, address) + "_" + std::string(sensor);
}

std::string ReadMachineId(const std::string& path)
{
    // If the file cannot be opened, getline leaves id empty, and DefaultSiteName then does without
    // the digits.
    std::ifstream in(path);
    std::string id;
    std::getline(in, id);
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
        id.pop_back();
    return id;
}

std::string HostName()
{
#ifdef _WIN32
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
#else
    char name[256] = {};
    // One byte less than the buffer is offered, so the zero at the end stays even if a long name
    // is cut off.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
#endif
}

std::string ResolvedPath(const std::string& path)
{
    std::error_code ec;
    // With an error code passed, a path that does not exist is reported through ec instead of an
    // exception.
    const auto resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved.string();
}

std::string StableLineName(const std::string& port)
{
    std::vector<ByIdLink> links;
    try {
        for (const line::PortName& p : line::ListSerialPorts()) {
            // Only the part after the last '/' is kept; without a slash, npos + 1 wraps to 0 and
            // the whole alias is used.
            for (const std::string& alias : p.aliases)
                links.push_back({alias.substr(alias.rfind('/') + 1), ResolvedPath(p.path)});
        }
    } catch (const std::exception&) {
        // No list (a registry that cannot be read): the port's own name is still stable enough.
    }
    // The port is resolved in the same way as the listed paths, so a by-id link given on the
    // command line matches its device too.
    return LineName(port, ResolvedPath(line::DevicePath(port)), links);
}

} // namespace movara::cli::publish
