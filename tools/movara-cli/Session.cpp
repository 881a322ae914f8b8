#include "Session.h"

#include "TextConv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace movara::cli {
namespace {

// Bytes kept since the request: far more than the longest reply, so noise ahead of it never
// pushes it out, and bounded whatever a babbling line sends.
constexpr qsizetype kHeldLimit = 1024;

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
} // namespace

std::string LineStatistics::SummaryLine() const
{
    const int answered = replies + exceptions;
    const std::string times =
        answered > 0 ? Ms(minMs) + "/" + Ms(totalMs / answered) + "/" + Ms(maxMs) : std::string("-/-/-");
    return "requests " + std::to_string(requests) + ", replies " + std::to_string(replies) + ", timeouts "
           + std::to_string(timeouts) + ", exceptions " + std::to_string(exceptions) + ", rejected "
           + std::to_string(badChecksum + wrongAddress + wrongLength) + " (bad checksum "
           + std::to_string(badChecksum) + ", wrong address " + std::to_string(wrongAddress) + ", wrong length "
           + std::to_string(wrongLength) + "), response min/mean/max " + times + " ms";
}

Session::Session(std::function<void(const std::string&)> trafficLog, TComm::Threading threading)
    : comm(nullptr, threading), log(std::move(trafficLog))
{
    // Kept for a later transaction: the loss may come while nothing is waiting.
    connect(&comm, &TComm::PortLost, this, [this](const QString& reason) { lostReason = reason; });
    connect(&comm, &TComm::BytesArrived, this, [this](const QByteArray& bytes) {
        held.append(bytes);
        if (held.size() > kHeldLimit)
            held.remove(0, held.size() - kHeldLimit);
    });
}

Session::~Session() { comm.Close(); }

bool Session::Open(const LineSettings& settings, QString* reason)
{
    line = settings;
    comm.SetCommName(line.port);
    comm.SetBaudRate(line.baudRate);
    comm.SetByteSize(8);
    comm.SetStopBits(TStopBits::One);
    comm.SetParity(line.parity);
    return comm.Open(reason);
}

void Session::Close() { comm.Close(); }

void Session::ChangeLine(std::int32_t baudRate, TParity parity)
{
    line.baudRate = baudRate;
    line.parity = parity;
    comm.SetBaudRate(baudRate);
    comm.SetParity(parity);
}

void Session::RequestStop(int signal)
{
    if (!stopRequested)
        stopSignal = signal;
    stopRequested = true;
    emit StopNow();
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
    // Bytes still coming in (a late reply, noise) move the end of the silence on, so the loop
    // runs the event loop until the line has been quiet long enough.
    const std::int64_t silence = SilenceNs(line.baudRate);
    for (;;) {
        QCoreApplication::sendPostedEvents();
        // A reply means the request has left the line (the slave had it whole), whatever the
        // rate says its sending took: on a pseudo-terminal it takes no time at all.
        const std::int64_t quietFrom = answered ? comm.LastReceivedNs()
                                                : std::max(comm.LastReceivedNs(), comm.LastSentEndNs());
        const std::int64_t left = quietFrom + silence - NowNs();
        if (left <= 0 || stopRequested || !comm.IsOpen())
            return;
        // Whole milliseconds in the event loop; the rest, under one, in a short sleep.
        const int ms = static_cast<int>(left / 1'000'000);
        if (ms > 0) {
            Pause(ms);
        } else {
            QThread::usleep(static_cast<unsigned long>((left + 999) / 1000));
            QCoreApplication::processEvents();
        }
    }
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
    for (int attempt = 0; attempt <= wait.retries; ++attempt) {
        result = TransactionResult{};
        if (stopRequested) {
            result.outcome = TransactionResult::Stopped;
            return result;
        }
        KeepQuiet();
        if (!comm.IsOpen()) {
            result.outcome = TransactionResult::PortLost;
            result.lostReason = lostReason.isEmpty() ? QStringLiteral("the port is not open") : lostReason;
            return result;
        }
        if (stopRequested) {
            result.outcome = TransactionResult::Stopped;
            return result;
        }

        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        bool done = false;
        auto finish = [&](TransactionResult::Outcome outcome) {
            if (done)
                return;
            done = true;
            result.outcome = outcome;
            loop.quit();
        };
        QElapsedTimer clock;
        // Examined after the session's own slot has added the bytes to `held`.
        const auto arrived = connect(&comm, &TComm::BytesArrived, &loop, [&] {
            if (done)
                return;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(held.constData());
            const auto count = static_cast<std::size_t>(held.size());
            const FrameMatch match = anyAddress ? FindFromAnyAddress(awaited, bytes, count)
                                                : FindAwaitedFrame(awaited, bytes, count);
            if (match.kind == FrameMatch::None)
                return;
            const std::uint8_t* frame = bytes + match.offset;
            const int frameLength = static_cast<int>(match.length);
            if (match.kind == FrameMatch::Exception) {
                result.exceptionCode = frame[2];
            } else if (pending != cmNone) {
                result.decoded = DecodeReadReply(frame, frameLength, pending);
                if (!result.decoded)
                    return;
            }
            result.responseMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            if (log)
                log("RX:" + HexGroups(frame, match.length));
            finish(match.kind == FrameMatch::Exception ? TransactionResult::Exception : TransactionResult::Ok);
        });
        const auto lost = connect(&comm, &TComm::PortLost, &loop, [&](const QString& reason) {
            result.lostReason = reason;
            finish(TransactionResult::PortLost);
        });
        connect(&deadline, &QTimer::timeout, &loop, [&] { finish(TransactionResult::Timeout); });
        connect(this, &Session::StopNow, &loop, [&] { finish(TransactionResult::Stopped); });

        held.clear();
        answered = false;
        clock.start();
        deadline.start(wait.timeoutMs);
        comm.Write(request, static_cast<int>(length));
        ++statistics.requests;
        if (log)
            log("TX:" + HexGroups(request, length));
        if (!done && !stopRequested)
            loop.exec();
        if (stopRequested && !done)
            result.outcome = TransactionResult::Stopped;
        disconnect(arrived);
        disconnect(lost);
        result.bytesReceived = static_cast<std::size_t>(held.size());

        switch (result.outcome) {
        case TransactionResult::Ok:
        case TransactionResult::Exception:
            answered = true;
            ++(result.outcome == TransactionResult::Ok ? statistics.replies : statistics.exceptions);
            statistics.minMs = statistics.replies + statistics.exceptions == 1
                                   ? result.responseMs
                                   : std::min(statistics.minMs, result.responseMs);
            statistics.maxMs = std::max(statistics.maxMs, result.responseMs);
            statistics.totalMs += result.responseMs;
            return result;
        case TransactionResult::Timeout:
            ++statistics.timeouts;
            switch (WhyRejected(awaited, reinterpret_cast<const std::uint8_t*>(held.constData()),
                                static_cast<std::size_t>(held.size()))) {
            case Rejection::BadChecksum: ++statistics.badChecksum; break;
            case Rejection::WrongAddress: ++statistics.wrongAddress; break;
            case Rejection::WrongLength: ++statistics.wrongLength; break;
            case Rejection::None: break;
            }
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
    if (stopRequested || !comm.IsOpen())
        return false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Session::StopNow, &loop, &QEventLoop::quit);
    connect(&comm, &TComm::PortLost, &loop, &QEventLoop::quit);
    timer.start(std::max(ms, 0));
    loop.exec();
    return !stopRequested && comm.IsOpen();
}

void Session::Drain(int quietMs, int maxMs)
{
    QEventLoop loop;
    QTimer quiet;
    QTimer limit;
    quiet.setSingleShot(true);
    limit.setSingleShot(true);
    connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Session::StopNow, &loop, &QEventLoop::quit);
    connect(&comm, &TComm::PortLost, &loop, &QEventLoop::quit);
    connect(&comm, &TComm::BytesArrived, &loop, [&] { quiet.start(quietMs); });
    quiet.start(quietMs);
    limit.start(maxMs);
    if (!stopRequested)
        loop.exec();
    held.clear();
}

} // namespace movara::cli
