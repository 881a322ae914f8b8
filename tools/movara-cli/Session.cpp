#include "Session.h"

#include "TextConv.h"

#include "TComm.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/signalfd.h>
#endif
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

// Bytes kept since the request: far more than the longest reply, so noise ahead of it never
// pushes it out, and bounded whatever a babbling line sends.
constexpr std::size_t kHeldLimit = 1024;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}


// The awaited reply as if from FF or from any address 1..247: the first one in the bytes.
FrameMatch FindFromAnyAddress(AwaitedReply awaited, const std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t start = 0; start < count; ++start) {
        if (bytes[start] != 0xFF && (bytes[start] < 1 || bytes[start] > 247))
            continue;
        awaited.address = bytes[start];
        FrameMatch match = FindAwaitedFrame(awaited, bytes + start, count - start);
        if (match.kind != FrameMatch::None && match.offset == 0) {
            match.offset = start;
            return match;
        }
    }
    return {};
}
// The port as Qt takes it. A QString cannot hold bytes that are not valid in the locale's
// encoding, so such a path is opened by what it resolves to (the device behind a link).
QString PortName(const std::string& bytes)
{
    const QByteArray given = QByteArray::fromStdString(bytes);
    const QString name = QFile::decodeName(given);
    if (QFile::encodeName(name) == given)
        return name;
#ifdef Q_OS_UNIX
    if (char* real = ::realpath(bytes.c_str(), nullptr)) {
        const QByteArray resolved(real);
        std::free(real);
        const QString resolvedName = QFile::decodeName(resolved);
        if (QFile::encodeName(resolvedName) == resolved)
            return resolvedName;
    }
#endif
    return name;
}

} // namespace

// The port and the events around it: everything the session needs from the system, so the
// transactions above are written once, whatever carries the bytes.
struct Session::Link {
    explicit Link(Session& session, bool catchStopSignals) : session(session)
    {
#ifdef Q_OS_LINUX
        // SIGINT and SIGTERM arrive as readable data on a signalfd, handled in the event loop
        // like any other event: no handler runs in the middle of a write. Blocked before the
        // application and any thread exist, so the mask is everyone's.
        if (catchStopSignals) {
            sigemptyset(&mask);
            sigaddset(&mask, SIGINT);
            sigaddset(&mask, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &mask, nullptr);
            signalFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
            // Without the descriptor the signals keep their default action: stopping at once.
            if (signalFd < 0)
                pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
        }
#else
        (void)catchStopSignals;
#endif
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "movara-cli";
            static char* argv[] = {name, nullptr};
            app = std::make_unique<QCoreApplication>(argc, argv);
        }
        comm = std::make_unique<TComm>(nullptr, TComm::Threading::Owner);
        // Kept for a later transaction: the loss may come while nothing is waiting.
        QObject::connect(comm.get(), &TComm::PortLost, &context, [this](const QString& reason) {
            lostReason = reason.toStdString();
            lost = true;
            Wake();
        });
        QObject::connect(comm.get(), &TComm::BytesArrived, &context, [this](const QByteArray& bytes) {
            held.insert(held.end(), bytes.begin(), bytes.end());
            if (held.size() > kHeldLimit)
                held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(kHeldLimit));
            Wake();
        });
#ifdef Q_OS_LINUX
        if (signalFd >= 0) {
            stopNotifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
            QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &context, [this] {
                signalfd_siginfo info;
                while (read(signalFd, &info, sizeof info) == sizeof info)
                    this->session.RequestStop(static_cast<int>(info.ssi_signo));
            });
        }
#endif
    }
    ~Link()
    {
        comm->Close();
        stopNotifier.reset();
#ifdef Q_OS_LINUX
        if (signalFd >= 0)
            close(signalFd);
#endif
    }

    // Runs the events until done() holds or the deadline (steady clock, ns) passes.
    void RunUntil(const std::function<bool()>& done, std::int64_t deadlineNs)
    {
        while (!done()) {
            const std::int64_t left = deadlineNs - NowNs();
            if (left <= 0)
                return;
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1 << 30)));
            running = &loop;
            loop.exec();
            running = nullptr;
        }
    }
    void Wake()
    {
        if (running != nullptr)
            running->quit();
    }

    std::optional<std::string> ReadLine()
    {
        std::string line;
        bool ended = false;
#ifdef Q_OS_UNIX
        QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &context, [&] {
            char c;
            const ssize_t got = read(STDIN_FILENO, &c, 1);
            if (got == 1 && c != '\n') {
                line += c;
                return;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            ended = true;
            Wake();
        });
        RunUntil([&] { return ended || session.StopRequested(); }, INT64_MAX);
#endif
        if (!ended)
            return std::nullopt;
        return line;
    }

    Session& session;
#ifdef Q_OS_LINUX
    sigset_t mask;
#endif
    int signalFd = -1;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<TComm> comm;
    QObject context; // the receiver of the connections, gone before comm
    std::unique_ptr<QSocketNotifier> stopNotifier;
    QEventLoop* running = nullptr;
    std::vector<std::uint8_t> held; // every byte received since the request
    std::string lostReason;
    bool lost = false;
};

std::string LineStatistics::SummaryLine() const
{
    const int answered = replies + exceptions;
    const std::string times =
        answered > 0 ? Ms(minMs) + "/" + Ms(totalMs / answered) + "/" + Ms(maxMs) : std::string("-/-/-");
    return "requests " + std::to_string(requests) + ", replies " + std::to_string(replies) + ", timeouts "
           + std::to_string(timeouts) + ", exceptions " + std::to_string(exceptions) + ", rejected "
           + std::to_string(badChecksum + wrongAddress + wrongLength) + " (bad checksum "
           + std::to_string(badChecksum) + ", wrong address " + std::to_string(wrongAddress) + ", wrong length "
           + std::to_string(wrongLength) + "), stray bytes dropped " + std::to_string(strayBytes)
           + ", response min/mean/max " + times + " ms";
}

Session::Session(std::function<void(const std::string&)> trafficLog, bool catchStopSignals)
    : link(std::make_unique<Link>(*this, catchStopSignals)), log(std::move(trafficLog))
{
}

Session::~Session() = default;

bool Session::Open(const LineSettings& settings, std::string* reason)
{
    line = settings;
    TComm& comm = *link->comm;
    comm.SetCommName(PortName(line.port));
    comm.SetBaudRate(line.baudRate);
    comm.SetByteSize(8);
    comm.SetStopBits(TStopBits::One);
    comm.SetParity(line.parity);
    QString why;
    const bool opened = comm.Open(&why);
    if (!opened && reason != nullptr)
        *reason = why.toStdString();
    link->lost = false;
    link->lostReason.clear();
    return opened;
}

void Session::Close() { link->comm->Close(); }

bool Session::IsOpen() const { return link->comm->IsOpen(); }

bool Session::Lost() const { return link->lost || !link->comm->IsOpen(); }

std::string Session::LostReason() const { return link->lostReason; }

void Session::ChangeLine(std::int32_t baudRate, Parity parity)
{
    line.baudRate = baudRate;
    line.parity = parity;
    link->comm->SetBaudRate(baudRate);
    link->comm->SetParity(parity);
}

void Session::RequestStop(int signal)
{
    if (!stopRequested)
        stopSignal = signal;
    stopRequested = true;
    link->Wake();
}

std::optional<std::string> Session::AskLine()
{
    if (stopRequested)
        return std::nullopt;
    return link->ReadLine();
}

TransactionResult Session::FindAddress(const Wait& wait)
{
    FrameBuffer TxFrame{};
    const std::size_t length = BuildFindAddress(TxFrame);
    return Transact(TxFrame.data(), length, cmFindAddress, wait);
}

TransactionResult Session::FindAnyAddress(const Wait& wait)
{
    FrameBuffer TxFrame{};
    const std::size_t length = BuildFindAddress(TxFrame);
    return Exchange(TxFrame.data(), length, cmFindAddress, wait, true);
}

TransactionResult Session::ReadData(std::uint8_t address, const Wait& wait)
{
    FrameBuffer TxFrame{};
    const std::size_t length = BuildReadData(TxFrame, address);
    return Transact(TxFrame.data(), length, cmReadData, wait);
}

TransactionResult Session::ReadSettings(std::uint8_t address, const Wait& wait)
{
    FrameBuffer TxFrame{};
    const std::size_t length = BuildReadSettings(TxFrame, address);
    return Transact(TxFrame.data(), length, cmReadSettings, wait);
}

TransactionResult Session::WriteSettings(std::uint8_t address, const DeviceSettings& settings, const Wait& wait)
{
    FrameBuffer TxFrame{};
    const std::size_t length = BuildWriteSettings(TxFrame, address, settings);
    return Transact(TxFrame.data(), length, cmNone, wait);
}

void Session::KeepQuiet()
{
    // Bytes still coming in (a late reply, noise) move the end of the silence on. After a
    // timeout the line must stay quiet for as long again, as libmodbus waits out a response
    // timeout before it flushes: a reply that comes late then lands here, not in the next wait.
    // A line that never falls quiet is given up on after four timeouts.
    const std::int64_t silence = SilenceNs(line.baudRate);
    const std::int64_t afterTimeout = static_cast<std::int64_t>(quietAfterTimeoutMs) * 1'000'000;
    const std::int64_t giveUp = timedOutAtNs + 4 * afterTimeout;
    for (;;) {
        // A reply means the request has left the line (the slave had it whole), whatever the
        // rate says its sending took: on a pseudo-terminal it takes no time at all.
        const TComm& comm = *link->comm;
        std::int64_t quietFrom = answered ? comm.LastReceivedNs() : std::max(comm.LastReceivedNs(), comm.LastSentEndNs());
        std::int64_t need = silence;
        if (afterTimeout > 0) {
            quietFrom = std::max(quietFrom, timedOutAtNs);
            need = std::max(need, afterTimeout);
        }
        std::int64_t until = quietFrom + need;
        if (afterTimeout > 0)
            until = std::min(until, giveUp);
        if (until <= NowNs() || stopRequested || Lost())
            break;
        link->RunUntil([this] { return stopRequested || Lost(); }, until);
    }
    quietAfterTimeoutMs = 0;
}

void Session::DropStray()
{
    std::vector<std::uint8_t>& held = link->held;
    if (held.empty())
        return;
    statistics.strayBytes += held.size();
    if (log)
        log("DROP:" + HexGroups(held.data(), held.size()));
    held.clear();
}

TransactionResult Session::Transact(const std::uint8_t* request, std::size_t length, PendingCommand pending,
                                    const Wait& wait)
{
    return Exchange(request, length, pending, wait, false);
}

TransactionResult Session::Exchange(const std::uint8_t* request, std::size_t length, PendingCommand pending,
                                    const Wait& wait, bool anyAddress)
{
    TransactionResult result;
    const AwaitedReply awaited = AwaitedReplyTo(request, length);
    const bool isWrite = length > 1 && (request[1] == 0x10 || request[1] == 0x06);
    std::vector<std::uint8_t>& held = link->held;
    for (int attempt = 0; attempt <= wait.retries; ++attempt) {
        result = TransactionResult{};
        if (stopRequested) {
            result.outcome = TransactionResult::Stopped;
            return result;
        }
        KeepQuiet();
        if (Lost()) {
            result.outcome = TransactionResult::PortLost;
            result.lostReason = link->lostReason.empty() ? "the port is not open" : link->lostReason;
            return result;
        }
        if (stopRequested) {
            result.outcome = TransactionResult::Stopped;
            return result;
        }
        // Whatever came since the last wait belongs to no request of ours.
        DropStray();
        answered = false;
        const std::int64_t start = NowNs();
        const std::int64_t deadline = start + static_cast<std::int64_t>(wait.timeoutMs) * 1'000'000;
        link->comm->Write(request, static_cast<int>(length));
        if (isWrite)
            writeSent = true;
        ++statistics.requests;
        if (log)
            log("TX:" + HexGroups(request, length));

        bool done = false;
        std::size_t examined = 0;
        std::size_t frameEnd = 0;
        const auto replied = [&] {
            if (held.size() == examined)
                return false;
            examined = held.size();
            const FrameMatch match = anyAddress ? FindFromAnyAddress(awaited, held.data(), held.size())
                                                : FindAwaitedFrame(awaited, held.data(), held.size());
            if (match.kind == FrameMatch::None)
                return false;
            const std::uint8_t* frame = held.data() + match.offset;
            if (match.kind == FrameMatch::Exception) {
                result.exceptionCode = frame[2];
            } else if (pending != cmNone) {
                result.decoded = DecodeReadReply(frame, static_cast<int>(match.length), pending);
                if (!result.decoded)
                    return false;
            }
            result.responseMs = static_cast<double>(NowNs() - start) / 1e6;
            if (log)
                log("RX:" + HexGroups(frame, match.length));
            result.outcome = match.kind == FrameMatch::Exception ? TransactionResult::Exception : TransactionResult::Ok;
            frameEnd = match.offset + match.length;
            done = true;
            return true;
        };
        link->RunUntil([&] { return replied() || stopRequested || link->lost; }, deadline);
        result.bytesReceived = held.size();
        if (!done) {
            if (link->lost) {
                result.outcome = TransactionResult::PortLost;
                result.lostReason = link->lostReason;
            } else if (stopRequested) {
                result.outcome = TransactionResult::Stopped;
            } else {
                result.outcome = TransactionResult::Timeout;
            }
        }

        switch (result.outcome) {
        case TransactionResult::Ok:
        case TransactionResult::Exception:
            answered = true;
            // What followed the reply in the same bytes is stray.
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(frameEnd));
            ++(result.outcome == TransactionResult::Ok ? statistics.replies : statistics.exceptions);
            statistics.minMs = statistics.replies + statistics.exceptions == 1
                                   ? result.responseMs
                                   : std::min(statistics.minMs, result.responseMs);
            statistics.maxMs = std::max(statistics.maxMs, result.responseMs);
            statistics.totalMs += result.responseMs;
            return result;
        case TransactionResult::Timeout:
            ++statistics.timeouts;
            switch (WhyRejected(awaited, held.data(), held.size())) {
            case Rejection::BadChecksum: ++statistics.badChecksum; break;
            case Rejection::WrongAddress: ++statistics.wrongAddress; break;
            case Rejection::WrongLength: ++statistics.wrongLength; break;
            case Rejection::None: break;
            }
            // Counted as this attempt's; what comes from now on is stray.
            held.clear();
            quietAfterTimeoutMs = wait.timeoutMs;
            timedOutAtNs = NowNs();
            break;
        case TransactionResult::PortLost:
        case TransactionResult::Stopped:
            return result;
        }
    }
    return result;
}

bool Session::Pause(int ms)
{
    if (stopRequested || Lost())
        return false;
    link->RunUntil([this] { return stopRequested || Lost(); }, NowNs() + static_cast<std::int64_t>(std::max(ms, 0)) * 1'000'000);
    return !stopRequested && !Lost();
}

void Session::Drain(int quietMs, int maxMs)
{
    const std::int64_t limit = NowNs() + static_cast<std::int64_t>(maxMs) * 1'000'000;
    const std::int64_t quiet = static_cast<std::int64_t>(quietMs) * 1'000'000;
    const std::int64_t from = NowNs();
    for (;;) {
        const std::int64_t until = std::min(std::max(link->comm->LastReceivedNs(), from) + quiet, limit);
        if (until <= NowNs() || stopRequested || Lost())
            break;
        link->RunUntil([this] { return stopRequested || Lost(); }, until);
    }
    DropStray();
}

} // namespace movara::cli
