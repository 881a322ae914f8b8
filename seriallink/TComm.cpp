#include "TComm.h"

#include <QMetaObject>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace movara {

namespace {

constexpr int kChunkLimit = 1024;
constexpr qint64 kReadBufferSize = 2048;

struct LineSettings {
    QString name;
    std::int32_t baudRate;
    int byteSize;
    TStopBits stopBits;
    TParity parity;
};

QSerialPort::Parity ToQt(TParity parity)
{
    switch (parity) {
    case TParity::Odd: return QSerialPort::OddParity;
    case TParity::Even: return QSerialPort::EvenParity;
    case TParity::None: break;
    }
    return QSerialPort::NoParity;
}

} // namespace

// Owns the QSerialPort and cuts received bytes into chunks; lives on TComm's thread so the gap
// between bytes is measured there, whatever the owner's thread is doing.
class TCommWorker : public QObject {
    Q_OBJECT
public:
    TCommWorker() : port(new QSerialPort(this)), gapTimer(new QTimer(this))
    {
        gapTimer->setSingleShot(true);
        gapTimer->setTimerType(Qt::PreciseTimer);
        connect(gapTimer, &QTimer::timeout, this, &TCommWorker::FlushPending);
        connect(port, &QSerialPort::readyRead, this, &TCommWorker::ReadArrived);
        connect(port, &QSerialPort::errorOccurred, this, &TCommWorker::PortError);
    }

    // Read by the owner to refuse writes at once after the port went away.
    std::atomic<bool> portOpen{false};

    bool OpenPort(const LineSettings& settings, int session, QString* reason)
    {
        if (port->isOpen()) {
            *reason = QStringLiteral("Device is already open");
            return false;
        }
        // Line settings go in before open(): a pseudo-terminal refuses even parity on an open
        // port. A value Qt refuses here keeps the previous one.
        port->setPortName(settings.name);
        // Qt rejects a rate of 0 or below at open() itself; like a rate the driver refuses, it
        // must not fail the open, so the port keeps the rate it had.
        if (settings.baudRate > 0)
            port->setBaudRate(settings.baudRate);
        port->setDataBits(static_cast<QSerialPort::DataBits>(settings.byteSize));
        port->setStopBits(settings.stopBits == TStopBits::Two ? QSerialPort::TwoStop : QSerialPort::OneStop);
        port->setParity(ToQt(settings.parity));
        port->setFlowControl(QSerialPort::NoFlowControl);
        port->setReadBufferSize(kReadBufferSize);
        port->clearError();
        if (!port->open(QIODevice::ReadWrite)) {
            *reason = port->errorString();
            port->clearError();
            return false;
        }
        // Pseudo-terminals and some adapters have no modem lines; that must not fail the open.
        port->setDataTerminalReady(true);
        port->setRequestToSend(false);
        port->clearError();
        port->clear(QSerialPort::AllDirections);
        pending.clear();
        currentSession = session;
        lostReported = false;
        portOpen = true;
        return true;
    }

    void ClosePort()
    {
        gapTimer->stop();
        pending.clear();
        portOpen = false;
        if (port->isOpen()) {
            port->clear(QSerialPort::AllDirections);
            port->close();
        }
        port->clearError();
    }

    void ApplyBaudRate(std::int32_t rate)
    {
        if (!port->isOpen() || port->baudRate() == rate)
            return;
        // On refusal Qt keeps its previous rate and the driver its termios.
        if (!port->setBaudRate(rate))
            port->clearError();
    }

    void SetInterval(int ms) { interval = ms; }

    void Send(const QByteArray& bytes)
    {
        if (!port->isOpen())
            return;
        if (port->write(bytes) != bytes.size())
            LosePort(QStringLiteral("Write failed: ") + port->errorString());
    }

signals:
    void ChunkReady(const QByteArray& chunk);
    void Lost(int session, const QString& reason);

private:
    void ReadArrived()
    {
        pending.append(port->readAll());
        while (pending.size() >= kChunkLimit) {
            emit ChunkReady(pending.left(kChunkLimit));
            pending.remove(0, kChunkLimit);
        }
        if (pending.isEmpty())
            gapTimer->stop();
        else
            gapTimer->start(interval);
    }

    void FlushPending()
    {
        if (pending.isEmpty())
            return;
        QByteArray chunk;
        chunk.swap(pending);
        emit ChunkReady(chunk);
    }

    void PortError(QSerialPort::SerialPortError error)
    {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError
            && error != QSerialPort::WriteError)
            return;
        // On Linux the text of a ReadError after the far end closed is a stale errno, so say
        // what it means instead.
        LosePort(error == QSerialPort::WriteError
                     ? QStringLiteral("Write failed: ") + port->errorString()
                     : QStringLiteral("The device was removed or its other end closed"));
    }

    // When the far end of a pseudo-terminal goes away Qt reports ReadError in a busy loop;
    // closing on the first one stops it.
    void LosePort(const QString& reason)
    {
        if (!port->isOpen() || lostReported)
            return;
        lostReported = true;
        portOpen = false;
        gapTimer->stop();
        if (port->bytesAvailable() > 0)
            pending.append(port->readAll());
        FlushPending();
        port->close();
        port->clearError();
        emit Lost(currentSession, reason);
    }

    QSerialPort* port;
    QTimer* gapTimer;
    QByteArray pending;
    int interval = 10;
    int currentSession = 0;
    bool lostReported = false;
};

TComm::TComm(QObject* parent) : QObject(parent), thread(new QThread), worker(new TCommWorker)
{
    thread->setObjectName(QStringLiteral("TComm"));
    worker->SetInterval(readIntervalTimeout);
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &TCommWorker::ChunkReady, this, &TComm::ReceiveData, Qt::QueuedConnection);
    connect(worker, &TCommWorker::Lost, this, [this](int lostSession, const QString& reason) {
        // A loss from an earlier session, or one the owner closed meanwhile, is stale.
        if (!open || lostSession != session)
            return;
        open = false;
        emit PortLost(reason);
    }, Qt::QueuedConnection);
    thread->start();
}

TComm::~TComm()
{
    Close();
    thread->quit();
    thread->wait();
    delete thread;
}

void TComm::SetBaudRate(std::int32_t rate)
{
    baudRate = rate;
    if (!open)
        return;
    QMetaObject::invokeMethod(worker, [w = worker, rate] { w->ApplyBaudRate(rate); },
                              Qt::BlockingQueuedConnection);
}

void TComm::SetReadIntervalTimeout(int ms)
{
    readIntervalTimeout = ms < 0 ? 0 : ms;
    QMetaObject::invokeMethod(worker, [w = worker, ms = readIntervalTimeout] { w->SetInterval(ms); },
                              Qt::BlockingQueuedConnection);
}

bool TComm::Open(QString* reason)
{
    const LineSettings settings{commName, baudRate, byteSize, stopBits, parity};
    const int nextSession = session + 1;
    QString text;
    bool ok = false;
    QMetaObject::invokeMethod(worker, [&] { ok = worker->OpenPort(settings, nextSession, &text); },
                              Qt::BlockingQueuedConnection);
    if (ok) {
        session = nextSession;
        open = true;
    } else if (reason) {
        *reason = text;
    }
    return ok;
}

void TComm::Close()
{
    if (!open && !worker->portOpen)
        return;
    open = false;
    QMetaObject::invokeMethod(worker, [w = worker] { w->ClosePort(); }, Qt::BlockingQueuedConnection);
}

bool TComm::Write(const std::uint8_t* bytes, int count)
{
    if (!open || !worker->portOpen || count <= 0 || bytes == nullptr)
        return false;
    QByteArray copy(reinterpret_cast<const char*>(bytes), count);
    QMetaObject::invokeMethod(worker, [w = worker, copy] { w->Send(copy); }, Qt::QueuedConnection);
    return true;
}

} // namespace movara

#include "TComm.moc"
