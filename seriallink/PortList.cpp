#include "PortList.h"

#ifdef Q_OS_WIN
#include "RegistryPorts.h"

#include <stdexcept>
#else
#include <QSerialPortInfo>
#endif

namespace movara {

#ifdef Q_OS_WIN

// Names from COM10 upward open only with the \\.\ prefix; QSerialPort adds it to every name
// itself, so the names are handed over as the registry holds them.
QStringList ListSerialPorts()
{
    const RegistryPorts ports = ReadRegistryPorts();
    if (!ports.error.empty())
        throw std::runtime_error(ports.error);
    QStringList names;
    for (const std::wstring& name : ports.names)
        names.append(QString::fromStdWString(name));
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
