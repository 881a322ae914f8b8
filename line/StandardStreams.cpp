#include "StandardStreams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace movara::line {

bool HoldStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one: those below it are open by now.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held < 0)
            return false;
        if (held != fd) {
            ::close(held);
            return false;
        }
    }
    return true;
}

} // namespace movara::line
