/*
 * Plays the device end of a serial line on a pseudo-terminal pair: what the test writes to the
 * master arrives at the slave path, and what the tool sends there is read back from the master.
 * The constructor opens both ends; the master may be closed early and is then -1, which ends or
 * skips later reads and writes. Answer runs the same read and write on a second thread, so the
 * object must outlive its future. The hex functions at the end only convert bytes for the tests.
 */
#include "PtyPeer.h"

#include "Hex.h"

#include <QThread>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyPeer::PtyPeer()
{
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw from the start, so that the settings the tool restores on close are raw as well.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    slavePath = QString::fromLocal8Bit(name);
}

PtyPeer::~PtyPeer()
{
    CloseMaster();
    // Held open until here because on Linux a master with no open slave left reads EIO, which
    // would end a Read while the tool has its port closed.
    if (slave >= 0)
        ::close(slave);
}

QByteArray PtyPeer::Read(int count, int timeoutMs)
{
    QByteArray got;
    // Fixed once, so a request that trickles in does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && master >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[512];
        // Asks for no more than is missing: with 5 of 8 bytes read it takes at most 3, and a
        // following request stays queued for the next Read.
        const ssize_t n = ::read(master, buffer, std::min<qsizetype>(sizeof buffer, count - got.size()));
        if (n > 0)
            got.append(buffer, static_cast<qsizetype>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return got;
}

void PtyPeer::Write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
}

std::future<QByteArray> PtyPeer::Answer(int requestLength, std::vector<Chunk> chunks)
{
    return std::async(std::launch::async, [this, requestLength, chunks = std::move(chunks)] {
        const QByteArray request = Read(requestLength);
        // A short request gets no reply; the test sees from the future what did arrive.
        if (request.size() < requestLength)
            return request;
        for (const Chunk& chunk : chunks) {
            if (chunk.delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(chunk.delayMs));
            Write(chunk.bytes);
        }
        return request;
    });
}

int PtyPeer::OutputBaud() const
{
    termios t{};
    if (master < 0 || tcgetattr(master, &t) != 0)
        return 0;
    // The B constants are codes on Linux, not rates, hence the table.
    switch (cfgetospeed(&t)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    default: return 0;
    }
}

void PtyPeer::CloseMaster()
{
    if (master >= 0) {
        ::close(master);
        // Marks the descriptor as gone, so the destructor's second call cannot close a number
        // reused meanwhile.
        master = -1;
    }
}

QByteArray Hex(const char* text)
{
    const movara::test::Bytes bytes = movara::test::Hex(text);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QString HexText(const QByteArray& bytes)
{
    return QString::fromStdString(
        movara::test::ToHex(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
}
