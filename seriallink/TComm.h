#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "LineVocabulary.h"

#include <cstdint>

class QThread;

namespace movara {

// The line's parity, by the index the device stores (LineVocabulary.h).
using TParity = Parity;
enum class TStopBits { One, Two };

class TCommWorker;

// Our serial-port component on the line layer's serial port, or on its connection to a serial
// server (tcp://, rfc2217://, mbtcp://), watched by a notifier of the event loop of the thread
// it lives on. By default the port lives on a worker thread of its
// own, so chunk gaps are measured there whatever the owner's thread is doing; a program whose
// thread does nothing but wait for the line (a one-shot command) may keep it on its own thread
// and save starting one. Every call below and every delivered chunk runs on the owner's thread.
//
// Fixed line behaviour: DTR asserted while open, RTS not asserted, no flow control, no parity
// checking, reads of up to 2048 bytes, pending data discarded on open. The open port is held
// with the lock file Qt programs and the standard tools honour, and an exclusive flock() and
// TIOCEXCL on the device, so a second opener through another name of the same device (a
// symlink, /dev/pts/N) is refused as well.
class TComm : public QObject {
    Q_OBJECT
public:
    enum class Threading { Worker, Owner };
    explicit TComm(QObject* parent = nullptr, Threading threading = Threading::Worker);
    ~TComm() override;

    // Handed to the system unchanged: "COM3", "/dev/ttyUSB0", "/dev/pts/7"; or a serial server,
    // "tcp://HOST:PORT", "rfc2217://HOST:PORT", "mbtcp://HOST[:PORT]".
    QString CommName() const { return commName; }
    void SetCommName(const QString& name) { commName = name; }

    // On an open port a different rate is applied at once; a rate the driver refuses leaves
    // the port at its previous rate, silently.
    std::int32_t BaudRate() const { return baudRate; }
    void SetBaudRate(std::int32_t rate);

    int ByteSize() const { return byteSize; }
    void SetByteSize(int bits) { byteSize = bits; }
    TStopBits StopBits() const { return stopBits; }
    void SetStopBits(TStopBits bits) { stopBits = bits; }
    TParity Parity() const { return parity; }
    // On an open port applied at once, like the rate; refused (a pseudo-terminal has no even
    // parity) it keeps the previous one, silently.
    void SetParity(TParity p);

    // A received chunk ends when no byte follows within this many ms, or at 1024 bytes.
    int ReadIntervalTimeout() const { return readIntervalTimeout; }
    void SetReadIntervalTimeout(int ms);

    // Opens for exclusive use with the current settings. Fails when already open, when the
    // port cannot be opened or is not a serial device; *reason then gets the system's text.
    // A serial server is connected to, waiting up to kNetworkOpenMs; only rfc2217:// takes the
    // rate and parity to the far end, tcp:// and mbtcp:// have the server's.
    bool Open(QString* reason = nullptr);
    // The same open for a caller that must not wait: OpenEnded follows on the owner's thread,
    // before this returns for a serial port (its open does not wait), later for a serial
    // server, whose name lookup and connect go on meanwhile. Close() gives the open up.
    void BeginOpen();
    bool IsOpening() const { return opening; }
    // Whether CommName() names a serial server rather than a device.
    bool IsNetworkPort() const;
    // How long a serial server's name lookup, connect and line setting may take.
    static constexpr int kNetworkOpenMs = 5000;
    // Closing a port that is not open does nothing.
    void Close();
    bool IsOpen() const { return open; }

    // Queues a copy for transmission and returns at once; false, and nothing sent, when the
    // port is closed or count is 0.
    bool Write(const std::uint8_t* bytes, int count);

    // Steady-clock times (std::chrono::steady_clock, ns) of the last byte received, and of the
    // moment the last byte written has left the line at the current rate; 0 before any. For a
    // master that must leave the line quiet for a while before it sends.
    std::int64_t LastReceivedNs() const;
    std::int64_t LastSentEndNs() const;

signals:
    // The end of BeginOpen(): opened, or not with the reason as Open() gives it.
    void OpenEnded(bool opened, const QString& reason);
    void ReceiveData(const QByteArray& chunk);
    // Every read's bytes as they come, before they are cut into chunks.
    void BytesArrived(const QByteArray& bytes);
    // The port went away (device unplugged, far end of a pseudo-terminal closed, a read or
    // write failed for good). Sent once; the port is closed by then.
    void PortLost(const QString& reason);

private:
    QString commName = QStringLiteral("COM2");
    std::int32_t baudRate = 9600;
    int byteSize = 8;
    TStopBits stopBits = TStopBits::One;
    TParity parity = TParity::None;
    int readIntervalTimeout = 10;
    bool open = false;
    bool opening = false;
    bool networkOpen = false; // the open port is a serial server's
    int session = 0; // counts opens, so a late loss or end of an earlier one is ignored

    template <typename F> void OnWorker(F&& call);
    QString ShownReason(const QString& text) const;

    QThread* thread = nullptr; // none with Threading::Owner
    TCommWorker* worker = nullptr;
};

} // namespace movara
