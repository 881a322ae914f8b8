#include "PortList.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <stdexcept>
#include <string>
#else
#include <QSerialPortInfo>
#endif

namespace movara {

#ifdef Q_OS_WIN

// Names from COM10 upward need the \\.\ prefix to open; Qt's QSerialPort adds it itself, so
// the names are handed over as the registry holds them.
QStringList ListSerialPorts()
{
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"hardware\\devicemap\\SerialComm", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        wchar_t data[256];
        DWORD dataSize = sizeof(data);
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        const std::string name = QString::fromWCharArray(valueName, int(nameLength)).toStdString();
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            throw std::runtime_error("Failed to get data for '" + name + "'");
        }
        if (type != REG_SZ) {
            RegCloseKey(key);
            throw std::runtime_error("Invalid data type for '" + name + "'");
        }
        int length = int(dataSize / sizeof(wchar_t));
        while (length > 0 && data[length - 1] == L'\0')
            --length;
        names.append(QString::fromWCharArray(data, length));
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
