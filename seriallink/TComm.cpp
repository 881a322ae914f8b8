#include "TComm.h"

#include "SerialPort.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace movara {

namespace {

constexpr int kChunkLimit = 1024;
constexpr int kReadBufferSize = 2048;
// How long a frame may wait for room in the system's output queue before it is dropped (a
// line held up by flow control that is off cannot take it anyway).
constexpr auto kWriteDeadline = std::chrono::seconds(5);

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

} // namespace

// Owns the serial port and cuts received bytes into chunks; lives on TComm's thread so the gap
// between bytes is measured there, whatever the owner's thread is doing. The port's rules (what
// counts as a loss, parity off clearing PARODD, the exclusive open) are the line layer's.
class TCommWorker : public QObject {
    Q_OBJECT
public:
    TCommWorker() : gapTimer(new QTimer(this))
    {
        gapTimer->setSingleShot(true);
        gapTimer->setTimerType(Qt::PreciseTimer);
        connect(gapTimer, &QTimer::timeout, this, &TCommWorker::FlushPending);
    }

    // Read by the owner to refuse writes at once after the port went away.
    std::atomic<bool> portOpen{false};
    std::atomic<std::int64_t> lastReceivedNs{0};
    std::atomic<std::int64_t> lastSentEndNs{0};

    bool OpenPort(const LineSettings& settings, int session, QString* reason)
    {
        // Line settings go in with the open: a pseudo-terminal refuses even parity, and a rate
        // the driver cannot make (or one of 0 or below) keeps the port's rate, neither failing
        // the open. Pseudo-terminals and some adapters have no modem lines; that is no failure
        // either.
        const line::LineSettings wanted{settings.baudRate, settings.byteSize, settings.parity,
                                        settings.stopBits == TStopBits::Two ? line::StopBits::kTwo
                                                                            : line::StopBits::kOne};
        line::OpenError error;
        if (!port.Open(QFile::encodeName(settings.name).toStdString(), wanted, &error)) {
            *reason = QString::fromStdString(error.text);
            return false;
        }
#ifdef Q_OS_WIN
        notifier = std::make_unique<QWinEventNotifier>(port.Handle());
        connect(notifier.get(), &QWinEventNotifier::activated, this, &TCommWorker::ReadArrived);
#else
        notifier = std::make_unique<QSocketNotifier>(port.Handle(), QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &TCommWorker::ReadArrived);
#endif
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
        notifier.reset();
        port.Close();
    }

    void ApplyBaudRate(std::int32_t rate)
    {
        // A rate the driver refuses leaves the port at its previous one, silently.
        if (port.IsOpen() && port.Settings().baudRate != rate)
            port.SetBaudRate(rate);
    }

    void ApplyParity(TParity parity)
    {
        // Refused (a pseudo-terminal has no parity) it keeps the previous one, silently.
        if (port.IsOpen())
            port.SetParity(parity);
    }

    void SetInterval(int ms) { interval = ms; }

    void Send(const QByteArray& bytes)
    {
        if (!port.IsOpen())
            return;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
        if (!port.Write({data, std::size_t(bytes.size())}, line::Clock::now() + kWriteDeadline)) {
            if (port.IsLost())
                LosePort(QString::fromStdString(port.LostReason()));
            return;
        }
        const std::int64_t start = std::max(NowNs(), lastSentEndNs.load());
        lastSentEndNs = start + bytes.size() * port.CharacterNs();
    }

signals:
    void ChunkReady(const QByteArray& chunk);
    void Arrived(const QByteArray& bytes);
    void Lost(int session, const QString& reason);

private:
    void ReadArrived()
    {
        QByteArray bytes;
        std::uint8_t buffer[kReadBufferSize];
        // What is there now, without waiting; a read that finds nothing is no loss.
        for (;;) {
            const line::ReadResult r = port.Read(buffer, line::Clock::time_point::min());
            if (r.status == line::ReadStatus::kData)
                bytes.append(reinterpret_cast<const char*>(buffer), qsizetype(r.count));
            if (r.status != line::ReadStatus::kData || r.count < sizeof buffer)
                break;
        }
        if (!bytes.isEmpty()) {
            lastReceivedNs = NowNs();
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
        if (port.IsLost())
            LosePort(QString::fromStdString(port.LostReason()));
    }

    void FlushPending()
    {
        if (pending.isEmpty())
            return;
        QByteArray chunk;
        chunk.swap(pending);
        emit ChunkReady(chunk);
    }

    // Sent once per session; what came before the loss is delivered first.
    void LosePort(const QString& reason)
    {
        if (lostReported)
            return;
        lostReported = true;
        portOpen = false;
        gapTimer->stop();
        FlushPending();
        notifier.reset();
        port.Close();
        emit Lost(currentSession, reason);
    }

    line::SerialPort port;
#ifdef Q_OS_WIN
    std::unique_ptr<QWinEventNotifier> notifier;
#else
    std::unique_ptr<QSocketNotifier> notifier;
#endif
    QTimer* gapTimer;
    QByteArray pending;
    int interval = 10;
    int currentSession = 0;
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
