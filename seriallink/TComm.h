#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class QThread;

namespace movara {

enum class TParity { None, Odd, Even };
enum class TStopBits { One, Two };

class TCommWorker;

// Our serial-port component on QSerialPort. The port lives on a worker thread of its own;
// every call below and every delivered chunk runs on the owner's thread.
//
// Fixed line behaviour: DTR asserted while open, RTS not asserted, no flow control, no parity
// checking, receive buffer 2048 bytes, pending data discarded on open.
class TComm : public QObject {
    Q_OBJECT
public:
    explicit TComm(QObject* parent = nullptr);
    ~TComm() override;

    // Handed to the system unchanged: "COM3", "/dev/ttyUSB0", "/dev/pts/7".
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
    void SetParity(TParity p) { parity = p; }

    // A received chunk ends when no byte follows within this many ms, or at 1024 bytes.
    int ReadIntervalTimeout() const { return readIntervalTimeout; }
    void SetReadIntervalTimeout(int ms);

    // Opens for exclusive use with the current settings. Fails when already open, when the
    // port cannot be opened or is not a serial device; *reason then gets the system's text.
    bool Open(QString* reason = nullptr);
    // Closing a port that is not open does nothing.
    void Close();
    bool IsOpen() const { return open; }

    // Queues a copy for transmission and returns at once; false, and nothing sent, when the
    // port is closed or count is 0.
    bool Write(const std::uint8_t* bytes, int count);

signals:
    void ReceiveData(const QByteArray& chunk);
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
    int session = 0; // counts successful opens, so a late loss of an earlier one is ignored

    QThread* thread = nullptr;
    TCommWorker* worker = nullptr;
};

} // namespace movara
