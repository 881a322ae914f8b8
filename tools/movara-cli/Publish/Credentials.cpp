#include "Credentials.h"

#include <cstdio>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace movara::cli::publish {

bool ForbidCoreDumps()
{
#ifdef __linux__
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
    return false;
#endif
}

std::optional<std::string> PasswordFileWarning(const std::string& path, unsigned mode)
{
    // As mosquitto warns for its own password files: other users' read bit, whatever else.
    if ((mode & 04) == 0)
        return std::nullopt;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return "warning: --mqtt-password-file " + path + " can be read by every user of this machine (mode " + octal
           + "); make it private with: chmod o-rwx " + path;
}

} // namespace movara::cli::publish
