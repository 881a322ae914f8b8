#include "Session.h"

#include "TextConv.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace movara::cli {

int ChunkGapMs(std::int32_t baudRate)
{
    if (baudRate <= 0)
        return 2;
    const std::int64_t ms = (16500 + baudRate - 1) / baudRate; // 16.5 bit times, rounded up
    return static_cast<int>(std::clamp<std::int64_t>(ms, 2, 1000));
}

Session::Session(std::function<void(const std::string&)> trafficLog) : log(std::move(trafficLog))
{
    // Kept for a later transaction: the loss may come while nothing is waiting.
    connect(&comm, &TComm::PortLost, this, [this](const QString& reason) { lostReason = reason; });
}

Session::~Session() { comm.Close(); }

bool Session::Open(const LineSettings& line, QString* reason)
{
    comm.SetCommName(line.port);
    comm.SetBaudRate(line.baudRate);
    comm.SetByteSize(8);
    comm.SetStopBits(TStopBits::One);
    comm.SetParity(line.parity);
    comm.SetReadIntervalTimeout(ChunkGapMs(line.baudRate));
    return comm.Open(reason);
}

void Session::Close() { comm.Close(); }

void Session::RequestStop()
{
    stopRequested = true;
    emit StopNow();
}

TransactionResult Session::FindAddress(int timeoutMs, int retries)
{
    // As in the window: find changes PendingCommand but not ExpectedAddress, and the reply
    // from FF is accepted whatever is expected.
    pending = cmFindAddress;
    return Transact(BuildFindAddress(TxFrame), Awaited::FindReply, timeoutMs, retries);
}

TransactionResult Session::FindAnyAddress(int timeoutMs)
{
    pending = cmFindAddress;
    return Transact(BuildFindAddress(TxFrame), Awaited::FindReplyAnyAddress, timeoutMs, 0);
}

TransactionResult Session::ReadData(std::uint8_t address, int timeoutMs, int retries)
{
    pending = cmReadData;
    ExpectedAddress = address;
    return Transact(BuildReadData(TxFrame, address), Awaited::DataReply, timeoutMs, retries);
}

TransactionResult Session::ReadSettings(std::uint8_t address, int timeoutMs, int retries)
{
    pending = cmReadSettings;
    ExpectedAddress = address;
    return Transact(BuildReadSettings(TxFrame, address), Awaited::SettingsReply, timeoutMs, retries);
}

TransactionResult Session::WriteSettings(std::uint8_t address, const DeviceSettings& settings,
                                         int timeoutMs, int retries)
{
    ExpectedAddress = address;
    return Transact(BuildWriteSettings(TxFrame, address, settings), Awaited::WriteAck, timeoutMs, retries);
}

bool Session::IsAwaitedReply(ReplyKind kind, Awaited awaited) const
{
    const std::uint8_t* frame = assembly.Frame().data();
    const int length = assembly.Length();
    if (awaited == Awaited::WriteAck) {
        // The echo of our own write: function 10, first register and count as sent.
        return kind == rkWriteAck && length == 8 && frame[1] == 0x10
               && std::equal(frame + 2, frame + 6, TxFrame.data() + 2);
    }
    if (kind != rkReadReply)
        return false;
    // The engine reads fixed offsets and ignores the byte count; here the count must also be
    // that of the registers asked for, so a late reply to a different read (or a stray frame)
    // never passes for this one.
    const int byteCount = awaited == Awaited::FindReply || awaited == Awaited::FindReplyAnyAddress ? 2
                          : awaited == Awaited::DataReply                                        ? 4
                                                                                                 : 12;
    return frame[2] == byteCount && length == 5 + byteCount;
}

TransactionResult Session::Transact(std::size_t length, Awaited awaited, int timeoutMs, int retries)
{
    TransactionResult result;
    if (stopRequested) {
        result.outcome = TransactionResult::Stopped;
        return result;
    }
    if (!comm.IsOpen()) {
        result.outcome = TransactionResult::PortLost;
        result.lostReason = lostReason.isEmpty() ? QStringLiteral("the port is not open") : lostReason;
        return result;
    }
    const std::uint8_t requestFunction = TxFrame[1];

    for (int attempt = 0; attempt <= retries; ++attempt) {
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

        // No settle pause before a chunk: it only delays, since every chunk is examined on its
        // own either way and a split reply is put together by the reassembly.
        const auto received = connect(&comm, &TComm::ReceiveData, &loop, [&](const QByteArray& chunk) {
            if (done)
                return;
            result.bytesReceived += static_cast<std::size_t>(chunk.size());
            const bool valid = assembly.AcceptChunk(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                                                    static_cast<std::uint16_t>(std::min<qsizetype>(chunk.size(), 0xFFFF)));
            const std::uint8_t* frame = assembly.Frame().data();
            const int frameLength = assembly.Length();
            const bool anyAddress = awaited == Awaited::FindReplyAnyAddress && frameLength > 0
                                    && frame[0] >= 1 && frame[0] <= 247;
            const ReplyKind kind = Classify(frame, frameLength, valid, anyAddress ? frame[0] : ExpectedAddress);
            if (kind == rkNone)
                return;
            if (log)
                log("RX:" + HexGroups(frame, static_cast<std::size_t>(frameLength)));
            if (kind == rkException) {
                // A refusal of this request, not of some other function.
                if (frame[1] == (requestFunction | 0x80)) {
                    result.exceptionCode = frame[2];
                    finish(TransactionResult::Exception);
                }
                return;
            }
            if (!IsAwaitedReply(kind, awaited))
                return;
            if (awaited != Awaited::WriteAck) {
                result.decoded = DecodeReadReply(frame, frameLength, pending);
                if (!result.decoded)
                    return;
            }
            finish(TransactionResult::Ok);
        });
        const auto lost = connect(&comm, &TComm::PortLost, &loop, [&](const QString& reason) {
            result.lostReason = reason;
            finish(TransactionResult::PortLost);
        });
        connect(&deadline, &QTimer::timeout, &loop, [&] { finish(TransactionResult::Timeout); });
        connect(this, &Session::StopNow, &loop, [&] { finish(TransactionResult::Stopped); });

        result = TransactionResult{};
        deadline.start(timeoutMs);
        // As SendFrame, less its 30 ms hold: that pause exists for the window's event order and
        // only delays a command line that waits in its own event loop anyway.
        assembly.Reset();
        comm.Write(TxFrame.data(), static_cast<int>(length));
        if (log)
            log("TX:" + HexGroups(TxFrame.data(), length));
        if (!done && !stopRequested)
            loop.exec();
        if (stopRequested && !done)
            result.outcome = TransactionResult::Stopped;
        disconnect(received);
        disconnect(lost);
        if (result.outcome != TransactionResult::Timeout)
            return result;
    }
    return result;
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
    connect(&comm, &TComm::ReceiveData, &loop, [&] { quiet.start(quietMs); });
    quiet.start(quietMs);
    limit.start(maxMs);
    if (!stopRequested)
        loop.exec();
    assembly.Reset();
}

} // namespace movara::cli
