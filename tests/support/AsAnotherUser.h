#pragma once

// Runs a piece of a test as a user other than the one holding a device: as a normal user in
// the test's own process; as root in a child that becomes "nobody" (the device is handed to
// nobody first, so it may open it), since root passes what a normal user meets (TIOCEXCL).
// Returns the text the piece gave.

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace movara::test {

inline std::string AsAnotherUser(const std::string& device, const std::function<std::string()>& piece)
{
    if (::geteuid() != 0)
        return piece();
    constexpr uid_t kNobody = 65534;
    if (::chown(device.c_str(), kNobody, kNobody) != 0)
        return "cannot hand the device to nobody";
    int fromChild[2];
    if (::pipe(fromChild) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        std::string text = "no user change";
        if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)
            text = piece();
        (void)!::write(fromChild[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fromChild[1]);
    std::string said;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fromChild[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, std::size_t(n));
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

} // namespace movara::test
