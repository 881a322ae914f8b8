#pragma once

#include <string>
#include <vector>

namespace movara {

// What the serial device map holds: the port names (the values' data) in the registry's
// enumeration order, or, when a value is not text or cannot be read, the registry's error text
// for it and no names. A key that cannot be opened holds no names and no error.
struct RegistryPorts {
    std::vector<std::wstring> names;
    std::string error;
};

// Reads HKEY_LOCAL_MACHINE\hardware\devicemap\SerialComm, opening and closing the key within
// the call. Windows only; standard C++ and the registry API, so it is tested apart from Qt.
RegistryPorts ReadRegistryPorts();

} // namespace movara
