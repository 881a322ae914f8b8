#pragma once

#include <QStringList>

namespace movara {

// The names of the system's serial ports, each in the form the open accepts (the line layer's
// list): on Windows the values of the serial device map in enumeration order; on Linux the ttys
// with a device behind them, as full device paths. Throws std::runtime_error with the
// registry's text when a value cannot be read.
QStringList ListSerialPorts();

} // namespace movara
