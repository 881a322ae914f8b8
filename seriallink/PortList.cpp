#include "PortList.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <stdexcept>
#include <string>
#include <vector>
#else
#include <QSerialPortInfo>
#endif

namespace movara {

#ifdef Q_OS_WIN

// Names from COM10 upward open only with the \\.\ prefix; QSerialPort adds it to every name
// itself, so the names are handed over as the registry holds them.
QStringList ListSerialPorts()
{
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"hardware\\devicemap\\SerialComm", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    std::vector<wchar_t> valueName(16384); // the longest value name the registry allows, plus 1
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = DWORD(valueName.size());
        wchar_t data[256] = {};
        DWORD dataSize = sizeof(data) - sizeof(wchar_t); // keeps a terminator
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, valueName.data(), &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        const std::string name = QString::fromWCharArray(valueName.data(), int(nameLength)).toStdString();
        const char* failure = nullptr;
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
            failure = "Failed to get data for '";
        else if (type != REG_SZ && type != REG_EXPAND_SZ)
            failure = "Invalid data type for '";
        else if (result == ERROR_MORE_DATA)
            failure = "Failed to get data for '";
        if (failure) {
            RegCloseKey(key);
            throw std::runtime_error(failure + name + "'");
        }
        names.append(QString::fromWCharArray(data));
    }
    RegCloseKey(key);
    return names;
}

#else

QStringList ListSerialPorts()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports)
        names.append(info.systemLocation());
    return names;
}

#endif

} // namespace movara
