#pragma once

// Keeping a broker password to the process that holds it: no core dump (which would write it
// to disk, for anyone who can read the dumps) and a warning for a password file others can read.

#include <optional>
#include <string>

namespace movara::cli::publish {

// Marks the process not dumpable (Linux: PR_SET_DUMPABLE 0): no core file, and no ptrace or
// /proc/PID/mem by other processes of the same user. Call once a password is read. False
// where the system refused or has no such call.
bool ForbidCoreDumps();

// The one-line warning (without the program's name) for a password file of mode `mode`
// (st_mode) that users other than its owner and group can read; nothing for one they cannot.
std::optional<std::string> PasswordFileWarning(const std::string& path, unsigned mode);

} // namespace movara::cli::publish
