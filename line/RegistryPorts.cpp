/*
 * Enumerates the values under one registry key and collects their text as port names, stopping at
 * the end or at the first value that fails. Each break out of the loop leads to the single
 * RegCloseKey.
 */
#include "RegistryPorts.h"

#include <windows.h>

namespace movara {
namespace {

std::string Utf8(const wchar_t* text, DWORD length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

RegistryPorts ReadRegistryPorts()
{
    RegistryPorts ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"hardware\\devicemap\\SerialComm", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    std::vector<wchar_t> valueName(16384); // the longest value name the registry allows, plus 1
    for (DWORD index = 0;; ++index) {
        // Reset for each value, because the call overwrites the size with the length it found; a
        // short name would otherwise leave too little room for a longer one.
        DWORD nameLength = DWORD(valueName.size());
        wchar_t data[256] = {};
        // 510 of the 512 bytes are offered, so 255 characters fit and the zeroed last one ends the
        // text.
        DWORD dataSize = sizeof(data) - sizeof(wchar_t); // keeps a terminator
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, valueName.data(), &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        const char* failure = nullptr;
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
            failure = "Failed to get data for '";
        else if (type != REG_SZ && type != REG_EXPAND_SZ)
            failure = "Invalid data type for '";
        else if (result == ERROR_MORE_DATA)
            failure = "Failed to get data for '";
        if (failure) {
            // Names already collected are dropped, so a caller never gets a partial list beside an
            // error.
            ports.names.clear();
            ports.error = failure + Utf8(valueName.data(), nameLength) + "'";
            break;
        }
        ports.names.emplace_back(data);
    }
    RegCloseKey(key);
    return ports;
}

} // namespace movara
