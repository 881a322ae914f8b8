#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace movara::test {

// A pseudo-terminal whose slave the code under test opens by name; the test plays the device
// on the master fd.
class PtyPair {
public:
    PtyPair()
    {
        int slave = -1;
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            slaveName = QString::fromLocal8Bit(name);
            ::close(slave);
        }
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master >= 0 && !slaveName.isEmpty(); }
    const QString& SlaveName() const { return slaveName; }
    int Master() const { return master; }

    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    bool Write(const QByteArray& bytes) const
    {
        return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Reads until `count` bytes have come or the deadline passes.
    QByteArray Read(int count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const
    {
        QByteArray got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, int(n));
        }
        return got;
    }

    // The slave's termios, which the master reports.
    termios Line() const
    {
        termios t{};
        tcgetattr(master, &t);
        return t;
    }

private:
    int master = -1;
    QString slaveName;
};

} // namespace movara::test
