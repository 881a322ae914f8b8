#include "TComm.h"

#include "PortAddress.h"
#include "SerialPort.h"
#include "Rfc2217Line.h"
#include "TcpLine.h"

#include <QCoreApplication>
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
// What one notification takes from the port at most, so that a serial server that never stops
// sending leaves this thread its timers and the owner's calls; the rest comes at the next one.
constexpr std::size_t kTakeLimit = 16384;
// Chunks handed to the owner and not taken by it yet. At the limit the port is not read until
// the owner has taken half of them: a serial server that sends faster than the window handles
// its chunks is then held back by the connection's own flow control, and nothing heaps up in
// the owner's queue. A real line never comes near it.
constexpr int kUndeliveredLimit = 16;
// How long a frame may wait for room in the system's output queue before it is dropped (a
// line held up by flow control that is off cannot take it anyway).
constexpr auto kWriteDeadline = std::chrono::seconds(5);
// How often an open in progress looks at its lookup and connect (neither blocks).
constexpr int kOpenStepMs = 5;
// How long a serial server may take to answer a new rate or parity.
constexpr auto kChangeLineDeadline = std::chrono::seconds(3);

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a port's text names a serial server. A text that is no port at all (tcp:// without
// its port) is a serial server's slip: the network open refuses it with the parser's words.
bool NamesServer(const QString& name)
{
    try {
        return ParsePortAddress(name.toStdString()).IsNetwork();
    } catch (const PortSyntaxError&) {
        return true;
    }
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
        openTimer = new QTimer(this);
        openTimer->setSingleShot(true);
        connect(openTimer, &QTimer::timeout, this, &TCommWorker::StepOpen);
    }

    // Read by the owner to refuse writes at once after the port went away.
    std::atomic<bool> portOpen{false};
    // Raised here for each chunk handed out, lowered by the owner as it takes them.
    std::atomic<int> undelivered{0};

    // The owner has caught up: the port is read again, what it holds first.
    void Resume()
    {
        if (notifier && !notifier->isEnabled() && portOpen) {
            notifier->setEnabled(true);
            ReadArrived();
        }
    }
    std::atomic<std::int64_t> lastReceivedNs{0};
    std::atomic<std::int64_t> lastSentEndNs{0};

    bool OpenPort(const LineSettings& settings, int session, QString* reason)
    {
        ClosePort();
        line::OpenError error;
        if (NamesServer(settings.name)) {
            if (!StartNetwork(settings, reason))
                return false;
            if (!network->Open(Wanted(settings), line::Clock::now() + std::chrono::milliseconds(TComm::kNetworkOpenMs),
                               &error)) {
                *reason = QString::fromStdString(error.text);
                network.reset();
                return false;
            }
            Watch(session);
            return true;
        }
        // Line settings go in with the open: a pseudo-terminal refuses even parity, and a rate
        // the driver cannot make (or one of 0 or below) keeps the port's rate, neither failing
        // the open. Pseudo-terminals and some adapters have no modem lines; that is no failure
        // either.
        if (!serial.Open(QFile::encodeName(settings.name).toStdString(), Wanted(settings), &error)) {
            *reason = QString::fromStdString(error.text);
            return false;
        }
        port = &serial;
        Watch(session);
        return true;
    }

    // A serial server's open, carried on by a timer so this thread keeps running; Opened()
    // tells how it ended. A device is opened at once.
    void BeginOpenPort(const LineSettings& settings, int session)
    {
        ClosePort();
        QString reason;
        if (!NamesServer(settings.name)) {
            const bool ok = OpenPort(settings, session, &reason);
            emit Opened(session, ok, reason);
            return;
        }
        if (!StartNetwork(settings, &reason)) {
            emit Opened(session, false, reason);
            return;
        }
        openingSession = session;
        network->BeginOpen(Wanted(settings), line::Clock::now() + std::chrono::milliseconds(TComm::kNetworkOpenMs));
        StepOpen();
    }

    void ClosePort()
    {
        gapTimer->stop();
        openTimer->stop();
        pending.clear();
        portOpen = false;
        notifier.reset();
        port->Close();
        port = &serial;
        network.reset();
    }

    void ApplyBaudRate(std::int32_t rate)
    {
        // A rate the driver refuses leaves the port at its previous one, silently.
        if (port == &serial) {
            if (serial.IsOpen() && serial.Settings().baudRate != rate)
                serial.SetBaudRate(rate);
            return;
        }
        line::LineSettings wanted = networkSettings;
        wanted.baudRate = rate;
        ChangeServerLine(wanted);
    }

    void ApplyParity(TParity parity)
    {
        // Refused (a pseudo-terminal has no parity) it keeps the previous one, silently.
        if (port == &serial) {
            if (serial.IsOpen())
                serial.SetParity(parity);
            return;
        }
        line::LineSettings wanted = networkSettings;
        wanted.parity = parity;
        ChangeServerLine(wanted);
    }

    void SetInterval(int ms) { interval = ms; }

    void Send(const QByteArray& bytes)
    {
        if (!port->IsOpen())
            return;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
        if (!port->Write({data, std::size_t(bytes.size())}, line::Clock::now() + kWriteDeadline)) {
            if (port->IsLost())
                LosePort(QString::fromStdString(port->LostReason()));
            return;
        }
        const std::int64_t start = std::max(NowNs(), lastSentEndNs.load());
        lastSentEndNs = start + bytes.size() * port->CharacterNs();
    }

signals:
    void ChunkReady(const QByteArray& chunk);
    void Arrived(const QByteArray& bytes);
    void Lost(int session, const QString& reason);
    void Opened(int session, bool ok, const QString& reason);

private:
    static line::LineSettings Wanted(const LineSettings& settings)
    {
        return {settings.baudRate, settings.byteSize, settings.parity,
                settings.stopBits == TStopBits::Two ? line::StopBits::kTwo : line::StopBits::kOne};
    }

    // The transport for a serial server's text; false with the reason when there is none.
    bool StartNetwork(const LineSettings& settings, QString* reason)
    {
        PortAddress address;
        try {
            address = ParsePortAddress(settings.name.toStdString());
        } catch (const PortSyntaxError& error) {
            *reason = QString::fromStdString(error.what());
            return false;
        }
        network = line::MakeNetworkLine(address);
        networkSettings = Wanted(settings);
        return true;
    }

    void StepOpen()
    {
        if (!network)
            return;
        switch (network->ContinueOpen()) {
        case line::TcpLine::Progress::kPending:
            openTimer->start(kOpenStepMs);
            return;
        case line::TcpLine::Progress::kOpen:
            openTimer->stop();
            Watch(openingSession);
            emit Opened(openingSession, true, {});
            return;
        case line::TcpLine::Progress::kFailed: {
            openTimer->stop();
            const QString reason = QString::fromStdString(network->Failure().text);
            network.reset();
            emit Opened(openingSession, false, reason);
            return;
        }
        }
    }

    // A new rate or parity for the server's line: only RFC 2217 takes it to the far end; a
    // server that does not answer it as asked is a line lost.
    void ChangeServerLine(const line::LineSettings& wanted)
    {
        auto* rfc2217 = dynamic_cast<line::Rfc2217Line*>(network.get());
        if (rfc2217 == nullptr || !rfc2217->IsOpen() || wanted == networkSettings)
            return;
        networkSettings = wanted;
        if (!rfc2217->ChangeLine(wanted, line::Clock::now() + kChangeLineDeadline))
            LosePort(QString::fromStdString(rfc2217->LostReason()));
    }

    // Delivers what the open port receives from now on.
    void Watch(int session)
    {
        if (network)
            port = network.get();
#ifdef Q_OS_WIN
        notifier = std::make_unique<QWinEventNotifier>(port->Handle());
        connect(notifier.get(), &QWinEventNotifier::activated, this, &TCommWorker::ReadArrived);
#else
        notifier = std::make_unique<QSocketNotifier>(port->Handle(), QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &TCommWorker::ReadArrived);
#endif
        pending.clear();
        currentSession = session;
        lostReported = false;
        portOpen = true;
    }

    void ReadArrived()
    {
        if (undelivered.load() >= kUndeliveredLimit) {
            notifier->setEnabled(false);
            return;
        }
        QByteArray bytes;
        std::uint8_t buffer[kReadBufferSize];
        // What is there now, without waiting; a read that finds nothing is no loss. Past the
        // limit only what a network line has read already is taken: no notification would tell
        // of it again.
        for (;;) {
            const line::ReadResult r = port->Read(buffer, line::Clock::time_point::min());
            if (r.status == line::ReadStatus::kData)
                bytes.append(reinterpret_cast<const char*>(buffer), qsizetype(r.count));
            if (r.status != line::ReadStatus::kData || r.count < sizeof buffer)
                break;
            if (std::size_t(bytes.size()) >= kTakeLimit && (port == &serial || network->Buffered() == 0))
                break;
        }
        if (!bytes.isEmpty()) {
            lastReceivedNs = NowNs();
            emit Arrived(bytes);
            pending.append(bytes);
            while (pending.size() >= kChunkLimit) {
                Hand(pending.left(kChunkLimit));
                pending.remove(0, kChunkLimit);
            }
            if (pending.isEmpty())
                gapTimer->stop();
            else
                gapTimer->start(interval);
        }
        if (port->IsLost())
            LosePort(QString::fromStdString(port->LostReason()));
    }

    void FlushPending()
    {
        if (pending.isEmpty())
            return;
        QByteArray chunk;
        chunk.swap(pending);
        Hand(chunk);
    }

    void Hand(const QByteArray& chunk)
    {
        ++undelivered;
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
        port->Close();
        emit Lost(currentSession, reason);
    }

    line::SerialPort serial;
    std::unique_ptr<line::TcpLine> network; // a serial server's connection, open or opening
    line::Line* port = &serial; // the one of the two in use
    line::LineSettings networkSettings; // what the server's line was asked for last
    QTimer* openTimer = nullptr;
    int openingSession = 0;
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
    connect(worker, &TCommWorker::ChunkReady, this, [this](const QByteArray& chunk) {
        emit ReceiveData(chunk);
        if (worker->undelivered.fetch_sub(1) - 1 == kUndeliveredLimit / 2)
            QMetaObject::invokeMethod(worker, [w = worker] { w->Resume(); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    connect(worker, &TCommWorker::Arrived, this, &TComm::BytesArrived, Qt::QueuedConnection);
    connect(worker, &TCommWorker::Opened, this, [this](int openedSession, bool ok, const QString& text) {
        // The end of an open given up (closed meanwhile, or opened again) is stale.
        if (!opening || openedSession != session)
            return;
        opening = false;
        open = ok;
        networkOpen = ok; // only a serial server's open ends here
        emit OpenEnded(ok, ok ? QString() : ShownReason(text));
    }, Qt::QueuedConnection);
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

bool TComm::IsNetworkPort() const { return NamesServer(commName); }

void TComm::SetBaudRate(std::int32_t rate)
{
    baudRate = rate;
    if (!open)
        return;
    // A serial server answers a new rate across the network: the owner goes on meanwhile.
    if (networkOpen && thread)
        QMetaObject::invokeMethod(worker, [w = worker, rate] { w->ApplyBaudRate(rate); }, Qt::QueuedConnection);
    else
        OnWorker([w = worker, rate] { w->ApplyBaudRate(rate); });
}

void TComm::SetParity(TParity p)
{
    parity = p;
    if (!open)
        return;
    if (networkOpen && thread)
        QMetaObject::invokeMethod(worker, [w = worker, p] { w->ApplyParity(p); }, Qt::QueuedConnection);
    else
        OnWorker([w = worker, p] { w->ApplyParity(p); });
}

void TComm::SetReadIntervalTimeout(int ms)
{
    readIntervalTimeout = ms < 0 ? 0 : ms;
    OnWorker([w = worker, ms = readIntervalTimeout] { w->SetInterval(ms); });
}

std::int64_t TComm::LastReceivedNs() const { return worker->lastReceivedNs; }

std::int64_t TComm::LastSentEndNs() const { return worker->lastSentEndNs; }

QString TComm::ShownReason(const QString& text) const
{
    // The system's texts ("No such file or directory", "Permission denied") are the ones
    // Qt's own catalogue translates for its I/O devices, so the window shows them in its
    // language; a text that catalogue lacks stays as the system gave it.
    return QCoreApplication::translate("QIODevice", text.toUtf8().constData());
}

bool TComm::Open(QString* reason)
{
    if (open || opening) {
        if (reason)
            *reason = ShownReason(QString::fromLatin1(line::kAlreadyOpenText));
        return false;
    }
    const LineSettings settings{commName, baudRate, byteSize, stopBits, parity};
    const int nextSession = ++session;
    QString text;
    bool ok = false;
    OnWorker([&] { ok = worker->OpenPort(settings, nextSession, &text); });
    if (ok) {
        open = true;
        networkOpen = NamesServer(settings.name);
    } else if (reason) {
        *reason = ShownReason(text);
    }
    return ok;
}

void TComm::BeginOpen()
{
    if (open || opening) {
        emit OpenEnded(false, ShownReason(QString::fromLatin1(line::kAlreadyOpenText)));
        return;
    }
    const LineSettings settings{commName, baudRate, byteSize, stopBits, parity};
    const int nextSession = ++session;
    opening = true;
    if (!NamesServer(settings.name)) {
        // A device opens at once, as Open() does; the end is told before this returns.
        QString text;
        bool ok = false;
        OnWorker([&] { ok = worker->OpenPort(settings, nextSession, &text); });
        opening = false;
        open = ok;
        networkOpen = false;
        emit OpenEnded(ok, ok ? QString() : ShownReason(text));
        return;
    }
    if (thread)
        QMetaObject::invokeMethod(worker, [w = worker, settings, nextSession] { w->BeginOpenPort(settings, nextSession); },
                                  Qt::QueuedConnection);
    else
        worker->BeginOpenPort(settings, nextSession);
}

void TComm::Close()
{
    if (!open && !opening && !worker->portOpen)
        return;
    open = false;
    opening = false;
    networkOpen = false;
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
