#pragma once

#include <QStringList>

namespace movara {

// The names of the system's serial ports, each in the form the open accepts. On Windows the
// values of the serial device map in enumeration order; elsewhere the ports Qt finds, as full
// device paths. Throws std::runtime_error with the registry's text when a value cannot be read.
QStringList ListSerialPorts();

} // namespace movara
