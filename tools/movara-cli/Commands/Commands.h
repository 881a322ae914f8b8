#pragma once

// One function per sub-command returning its row of the command table; each lives in its own
// file under Commands/. Adding a command: a file here, a line in main.cpp, a source in CMake.

#include "Cli.h"

namespace movara::cli {

// Offline, standard C++ only.
Command EncodeCommand();
Command DecodeCommand();

// Live, on the line layer and its event loop.
Command FindCommand();
Command ReadCommand();
Command SettingsCommand();
Command WriteCommand();
Command MonitorCommand();
Command ScanCommand();
Command CalibrateCommand();

} // namespace movara::cli
