#include "TComm.h"

#include <QMetaObject>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#endif

namespace movara {

namespace {

constexpr int kChunkLimit = 1024;
constexpr qint64 kReadBufferSize = 2048;
// Read errors in a row within a second, with no byte between them, after which a port that
// still answers tcgetattr() counts as gone all the same: a read that keeps failing spins at
// hundreds of thousands a second, while another reader taking the bytes costs one a burst.
constexpr int kReadErrorsBeforeLoss = 1000;
constexpr std::int64_t kReadErrorWindowNs = 1'000'000'000;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    std::atomic<std::int64_t> lastReceivedNs{0};
    std::atomic<std::int64_t> lastSentEndNs{0};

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
#ifdef Q_OS_UNIX
        // Qt's lock file is per name; the flock is on the device itself, whatever it is called.
        if (::flock(port->handle(), LOCK_EX | LOCK_NB) != 0) {
            port->close();
            port->clearError();
            *reason = QStringLiteral("Another program is using the port");
            return false;
        }
#endif
        bitsPerCharacter = 1 + settings.byteSize + (settings.parity == TParity::None ? 0 : 1)
                           + (settings.stopBits == TStopBits::Two ? 2 : 1);
        // Pseudo-terminals and some adapters have no modem lines; that must not fail the open.
        port->setDataTerminalReady(true);
        port->setRequestToSend(false);
        port->clearError();
        port->clear(QSerialPort::AllDirections);
        pending.clear();
        currentSession = session;
        lostReported = false;
        readErrors = 0;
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

    void ApplyParity(TParity parity)
    {
        if (!port->isOpen() || port->parity() == ToQt(parity))
            return;
        if (!port->setParity(ToQt(parity)))
            port->clearError();
#ifdef Q_OS_UNIX
        // Qt turns parity off by clearing PARENB alone; the PARODD it leaves would make the
        // line odd again wherever PARENB is not in effect (a pseudo-terminal shows it as odd).
        termios attributes{};
        const int fd = static_cast<int>(port->handle());
        if (parity != TParity::Odd && fd >= 0 && ::tcgetattr(fd, &attributes) == 0
            && (attributes.c_cflag & PARODD) != 0) {
            attributes.c_cflag &= ~tcflag_t(PARODD);
            ::tcsetattr(fd, TCSANOW, &attributes);
        }
#endif
    }

    void SetInterval(int ms) { interval = ms; }

    void Send(const QByteArray& bytes)
    {
        if (!port->isOpen())
            return;
        if (port->write(bytes) != bytes.size()) {
            LosePort(QStringLiteral("Write failed: ") + port->errorString());
            return;
        }
        // Handed to the driver now rather than at the next turn of the event loop, so the
        // time the bytes leave the line is known.
        port->flush();
        const std::int64_t rate = port->baudRate() > 0 ? port->baudRate() : 9600;
        const std::int64_t start = std::max(NowNs(), lastSentEndNs.load());
        lastSentEndNs = start + bytes.size() * bitsPerCharacter * 1'000'000'000LL / rate;
    }

signals:
    void ChunkReady(const QByteArray& chunk);
    void Arrived(const QByteArray& bytes);
    void Lost(int session, const QString& reason);

private:
    void ReadArrived()
    {
        const QByteArray bytes = port->readAll();
        if (bytes.isEmpty())
            return;
        lastReceivedNs = NowNs();
        readErrors = 0;
        emit Arrived(bytes);
        pending.append(bytes);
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

    // Whether the device behind the open descriptor is still there: a removed adapter fails
    // tcgetattr(), a pseudo-terminal whose other end closed reports a hang-up.
    bool DeviceStillThere() const
    {
#ifdef Q_OS_UNIX
        const int fd = static_cast<int>(port->handle());
        termios attributes {};
        if (fd < 0 || ::tcgetattr(fd, &attributes) != 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
#else
        return false;
#endif
    }

    void PortError(QSerialPort::SerialPortError error)
    {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError
            && error != QSerialPort::WriteError)
            return;
        // A read that found nothing (another reader of the device took the bytes) is no loss:
        // only a device that is really gone, or that fails every read, ends the connection.
        if (error != QSerialPort::WriteError && DeviceStillThere()) {
            const std::int64_t now = NowNs();
            if (readErrors == 0 || now - firstReadErrorNs > kReadErrorWindowNs) {
                readErrors = 0;
                firstReadErrorNs = now;
            }
            if (++readErrors < kReadErrorsBeforeLoss) {
                port->clearError();
                // After a ResourceError Qt stops reading; setting the buffer size starts it again.
                if (error == QSerialPort::ResourceError)
                    port->setReadBufferSize(kReadBufferSize);
                return;
            }
        }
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
    int bitsPerCharacter = 10;
    int readErrors = 0;
    std::int64_t firstReadErrorNs = 0;
    bool lostReported = false;
};

template <typename F> void TComm::OnWorker(F&& call)
{
    if (thread)
        QMetaObject::invokeMethod(worker, std::forward<F>(call), Qt::BlockingQueuedConnection);
    else
        call();
}

TComm::TComm(QObject* parent, Threading threading) : QObject(parent), worker(new TCommWorker)
{
    worker->SetInterval(readIntervalTimeout);
    if (threading == Threading::Worker) {
        thread = new QThread;
        thread->setObjectName(QStringLiteral("TComm"));
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    }
    connect(worker, &TCommWorker::ChunkReady, this, &TComm::ReceiveData, Qt::QueuedConnection);
    connect(worker, &TCommWorker::Arrived, this, &TComm::BytesArrived, Qt::QueuedConnection);
    connect(worker, &TCommWorker::Lost, this, [this](int lostSession, const QString& reason) {
        // A loss from an earlier session, or one the owner closed meanwhile, is stale.
        if (!open || lostSession != session)
            return;
        open = false;
        emit PortLost(reason);
    }, Qt::QueuedConnection);
    if (thread)
        thread->start();
}

TComm::~TComm()
{
    Close();
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
    } else {
        delete worker;
    }
}

void TComm::SetBaudRate(std::int32_t rate)
{
    baudRate = rate;
    if (!open)
        return;
    OnWorker([w = worker, rate] { w->ApplyBaudRate(rate); });
}

void TComm::SetParity(TParity p)
{
    parity = p;
    if (!open)
        return;
    OnWorker([w = worker, p] { w->ApplyParity(p); });
}

void TComm::SetReadIntervalTimeout(int ms)
{
    readIntervalTimeout = ms < 0 ? 0 : ms;
    OnWorker([w = worker, ms = readIntervalTimeout] { w->SetInterval(ms); });
}

std::int64_t TComm::LastReceivedNs() const { return worker->lastReceivedNs; }

std::int64_t TComm::LastSentEndNs() const { return worker->lastSentEndNs; }

bool TComm::Open(QString* reason)
{
    const LineSettings settings{commName, baudRate, byteSize, stopBits, parity};
    const int nextSession = session + 1;
    QString text;
    bool ok = false;
    OnWorker([&] { ok = worker->OpenPort(settings, nextSession, &text); });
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
    OnWorker([w = worker] { w->ClosePort(); });
}

bool TComm::Write(const std::uint8_t* bytes, int count)
{
    if (!open || !worker->portOpen || count <= 0 || bytes == nullptr)
        return false;
    QByteArray copy(reinterpret_cast<const char*>(bytes), count);
    if (thread)
        QMetaObject::invokeMethod(worker, [w = worker, copy] { w->Send(copy); }, Qt::QueuedConnection);
    else
        worker->Send(copy);
    return true;
}

} // namespace movara

#include "TComm.moc"
