#pragma once

#include <QByteArray>
#include <QString>

#include <future>
#include <vector>

// The far end of a pseudo-terminal, played by the test: the tool opens SlavePath(), the test
// reads its requests and writes the device's replies on the master side. A pseudo-terminal
// ignores baud and parity, but tcgetattr on the master shows what the tool set.
class PtyPeer {
public:
    // One piece of a reply, written after waiting `delayMs`.
    struct Chunk {
        int delayMs;
        QByteArray bytes;
    };

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString SlavePath() const { return slavePath; }

    // Reads `count` bytes, or what came until the deadline.
    QByteArray Read(int count, int timeoutMs = 5000);
    void Write(const QByteArray& bytes);

    // On a thread of its own: waits for a request of `requestLength` bytes, then writes the
    // chunks. The future yields the request as read. The reply can thus arrive while the tool's
    // thread is still paused inside the command.
    std::future<QByteArray> Answer(int requestLength, std::vector<Chunk> chunks);

    // The line speed the tool set, as a number (9600, 19200, ...); 0 if unknown.
    int OutputBaud() const;

    // Hangs up: the tool sees its port go away.
    void CloseMaster();

private:
    int master = -1;
    int slave = -1;
    QString slavePath;
};

// The tests' hex helper (tests/support) for Qt's bytes: "01 03 0A" -> bytes.
QByteArray Hex(const char* text);
// Bytes -> "01 03 0A".
QString HexText(const QByteArray& bytes);
