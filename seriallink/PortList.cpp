/*
 * Converts each path in the line layer's port list to a QString, keeping the order.
 */
#include "PortList.h"

#include "PortNames.h"

#include <QFile>

namespace movara {

QStringList ListSerialPorts()
{
    QStringList names;
    for (const line::PortName& port : line::ListSerialPorts())
        names.append(QFile::decodeName(QByteArray::fromStdString(port.path)));
    return names;
}

} // namespace movara
