#pragma once

// A pseudo-terminal whose slave the code under test opens by name; the test plays the device
// on the master descriptor, and reads the slave's line settings back through it.

#include <chrono>
#include <string>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace movara::test {

class Pty {
public:
    Pty()
    {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            slaveName = name;
            ::close(slave);
        }
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master >= 0 && !slaveName.empty(); }
    const std::string& SlaveName() const { return slaveName; }
    int Master() const { return master; }
    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    bool Write(const std::string& bytes) const
    {
        return ::write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `count` bytes have come or the deadline passes.
    std::string Read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, std::size_t(n));
        }
        return got;
    }

    // The slave's termios, which the master reports.
    termios Line() const
    {
        termios t{};
        ::tcgetattr(master, &t);
        return t;
    }

private:
    int master = -1;
    std::string slaveName;
};

} // namespace movara::test
