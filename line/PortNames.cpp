#include "PortNames.h"

#ifdef _WIN32
#include "RegistryPorts.h"

#include <stdexcept>
#include <windows.h>
#else
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#endif

namespace movara::line {

#ifdef _WIN32

namespace {
std::string Utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}
} // namespace

// Names from COM10 upward open only with the \\.\ prefix, which the open adds to every name,
// so the names are handed over as the registry holds them.
std::vector<PortName> ListSerialPorts(const std::string&, const std::string&, const std::string&)
{
    const RegistryPorts ports = ReadRegistryPorts();
    if (!ports.error.empty())
        throw std::runtime_error(ports.error);
    std::vector<PortName> names;
    for (const std::wstring& name : ports.names)
        names.push_back({Utf8(name), {}});
    return names;
}

#else

namespace fs = std::filesystem;

namespace {

// A serial8250 entry exists for every possible legacy port; only those with a UART found
// behind them (type not 0) are ports.
bool HasUart(const fs::path& entry)
{
    std::ifstream in(entry / "type");
    int type = -1;
    if (!(in >> type))
        return true; // no such attribute: not a legacy port
    return type != 0;
}

} // namespace

std::vector<PortName> ListSerialPorts(const std::string& sysClassTty, const std::string& byIdFolder,
                                      const std::string& devFolder)
{
    std::error_code error;
    // The by-id names by the device they point at.
    std::map<std::string, std::vector<std::string>> aliases;
    for (const fs::directory_entry& link : fs::directory_iterator(byIdFolder, error)) {
        const fs::path target = fs::canonical(link.path(), error);
        if (!error)
            aliases[target.filename().string()].push_back(link.path().string());
        error.clear();
    }
    std::vector<PortName> ports;
    error.clear();
    for (const fs::directory_entry& entry : fs::directory_iterator(sysClassTty, error)) {
        if (!fs::exists(entry.path() / "device", error) || !HasUart(entry.path()))
            continue;
        const std::string name = entry.path().filename().string();
        PortName port{devFolder + "/" + name, aliases[name]};
        std::sort(port.aliases.begin(), port.aliases.end());
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const PortName& a, const PortName& b) { return a.path < b.path; });
    return ports;
}

#endif

} // namespace movara::line
