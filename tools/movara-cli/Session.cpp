#include "Session.h"

#include "PortAddress.h"
#include "TextConv.h"
#include "MbtcpLine.h"
#include "Rfc2217Line.h"
#include "TcpLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

// Bytes kept since the request: far more than the longest reply, so noise ahead of it never
// pushes it out, and bounded whatever a babbling line sends.
constexpr std::size_t kHeldLimit = 1024;

// What one dispatch takes from the port at most, so that a line that never stops sending
// leaves the loop its deadlines and signals; the rest is read at the next round.
constexpr std::size_t kTakeLimit = 16384;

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
        if (!IsAllowed(bytes[start], Allowed::Devices | Allowed::Find))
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

// The port and its place in the event loop: everything the session needs from the system, so
// the transactions above are written once, whatever carries the bytes.
struct Session::Link {
    explicit Link(line::EventLoop& loop) : loop(loop) {}
    ~Link() { Close(); }

    bool Open(const LineSettings& settings, line::OpenError* error, const std::function<bool()>& stopped)
    {
        Close();
        lost = false;
        held.clear();
        const line::LineSettings wanted{settings.baudRate, 8, settings.parity, line::StopBits::kOne};
        const PortAddress address = ParsePortAddress(settings.port);
        if (address.IsNetwork()) {
            // The name lookup and the connect are bounded by the reply deadline.
            staleBefore = Stale();
            network = line::MakeNetworkLine(address);
            port = network.get();
            if (!OpenNetwork(wanted, line::Clock::now() + std::chrono::milliseconds(settings.openTimeoutMs), error,
                             stopped))
                return false;
        } else {
            port = &serial;
            if (!serial.Open(settings.port, wanted, error))
                return false;
        }
        watch = loop.Watch(port->Handle(), line::EventLoop::kReadable, [this](unsigned) { Take(); });
        return true;
    }
    // The lookup, the connect and the framing's opening, step by step inside the loop, so that
    // a stop (and whatever else the loop serves) is not kept waiting; a stop ends it with no
    // error text.
    bool OpenNetwork(const line::LineSettings& wanted, line::Clock::time_point deadline, line::OpenError* error,
                     const std::function<bool()>& stopped)
    {
        network->BeginOpen(wanted, deadline);
        for (;;) {
            const line::TcpLine::Progress progress = network->ContinueOpen();
            if (progress == line::TcpLine::Progress::kOpen)
                return true;
            if (progress == line::TcpLine::Progress::kFailed) {
                if (error != nullptr)
                    *error = network->Failure();
                return false;
            }
            if (stopped()) {
                network->Close();
                if (error != nullptr)
                    *error = {};
                return false;
            }
            bool ready = false;
            const unsigned waitsFor = network->OpenWaitsFor();
            const int id = waitsFor == 0 ? 0 : loop.Watch(network->Handle(), waitsFor, [&ready](unsigned) { ready = true; });
            // A name lookup has no handle to wait on: it is looked at again every few ms.
            const line::Clock::time_point until =
                waitsFor == 0 ? std::min(deadline, line::Clock::now() + std::chrono::milliseconds(10)) : deadline;
            loop.RunUntil([&] { return ready || stopped(); }, until);
            if (id != 0)
                loop.Remove(id);
        }
    }
    void Close()
    {
        if (watch != 0)
            loop.Remove(watch);
        watch = 0;
        port->Close();
    }
    // Everything the port has now; a loss ends the watch.
    void Take()
    {
        std::uint8_t buffer[256];
        std::size_t taken = 0;
        for (;;) {
            const line::ReadResult r = port->Read(buffer, line::Clock::now());
            if (r.status == line::ReadStatus::kData) {
                lastReceivedNs = NowNs();
                taken += r.count;
                held.insert(held.end(), buffer, buffer + r.count);
                if (held.size() > kHeldLimit)
                    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(kHeldLimit));
                // What a network line holds already read, no readiness would tell of again.
                if (r.count == sizeof buffer && (taken < kTakeLimit || (port != &serial && network->Buffered() > 0)))
                    continue;
            } else if (r.status == line::ReadStatus::kLost) {
                lost = true;
                if (watch != 0)
                    loop.Remove(watch);
                watch = 0;
            }
            return;
        }
    }
    bool Write(const std::uint8_t* bytes, std::size_t count)
    {
        // The bytes take their time on the wire after the system took them.
        const std::int64_t start = std::max(NowNs(), lastSentEndNs);
        const bool written = port->Write({bytes, count}, line::Clock::now() + std::chrono::seconds(2));
        lastSentEndNs = start + static_cast<std::int64_t>(count) * port->CharacterNs();
        if (port->IsLost()) {
            lost = true;
            Close();
        }
        return written;
    }
    void RunUntil(const std::function<bool()>& done, std::int64_t deadlineNs)
    {
        loop.RunUntil(done, deadlineNs == INT64_MAX
                                ? line::Clock::time_point::max()
                                : line::Clock::time_point(std::chrono::nanoseconds(deadlineNs)));
    }

    std::optional<std::string> ReadLine(const std::function<bool()>& stopped)
    {
        std::string text;
        bool ended = false;
#ifdef _WIN32
        // The console's input handle is waitable; a line is read whole once it is signalled.
        const int id = loop.Watch(GetStdHandle(STD_INPUT_HANDLE), line::EventLoop::kReadable, [&](unsigned) {
            char c;
            DWORD got = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
                if (c != '\r')
                    text += c;
            }
            ended = true;
        });
#else
        const int id = loop.Watch(STDIN_FILENO, line::EventLoop::kReadable, [&](unsigned) {
            char c;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got == 1 && c != '\n') {
                text += c;
                return;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            ended = true;
        });
#endif
        loop.RunUntil([&] { return ended || stopped(); });
        loop.Remove(id);
        if (!ended)
            return std::nullopt;
        return text;
    }

    line::EventLoop& loop;
    line::SerialPort serial;
    std::unique_ptr<line::TcpLine> network; // tcp://, rfc2217://, mbtcp://
    line::Line* port = &serial; // the one of the two in use

    // Stale Modbus TCP replies discarded on this line, earlier connections included.
    std::uint64_t Stale() const
    {
        if (const auto* mbtcp = dynamic_cast<const line::MbtcpLine*>(network.get()))
            return staleBefore + mbtcp->Rejected();
        return staleBefore;
    }
    std::uint64_t staleBefore = 0;
    int watch = 0;
    std::vector<std::uint8_t> held; // every byte received since the request
    std::int64_t lastReceivedNs = 0;
    std::int64_t lastSentEndNs = 0;
    bool lost = false;
};

std::string LineStatistics::SummaryLine() const
{
    const int answered = replies + exceptions;
    const std::string times =
        answered > 0 ? Ms(minMs) + "/" + Ms(totalMs / answered) + "/" + Ms(maxMs) : std::string("-/-/-");
    return "requests " + std::to_string(requests) + ", replies " + std::to_string(replies) + ", timeouts "
           + std::to_string(timeouts) + ", exceptions " + std::to_string(exceptions) + ", rejected "
           + std::to_string(badChecksum + wrongAddress + wrongLength + stale) + " (bad checksum "
           + std::to_string(badChecksum) + ", wrong address " + std::to_string(wrongAddress) + ", wrong length "
           + std::to_string(wrongLength) + (stale > 0 ? ", stale " + std::to_string(stale) : std::string())
           + "), stray bytes dropped " + std::to_string(strayBytes)
           + ", response min/mean/max " + times + " ms";
}

Session::Session(line::EventLoop& loop, std::function<void(const std::string&)> trafficLog)
    : link(std::make_unique<Link>(loop)), log(std::move(trafficLog))
{
}

Session::~Session() = default;

bool Session::Open(const LineSettings& settings, line::OpenError* error)
{
    line = settings;
    return link->Open(settings, error, [this] { return stopRequested; });
}

void Session::Close() { link->Close(); }

bool Session::IsOpen() const { return link->port->IsOpen(); }

bool Session::Lost() const { return link->lost || !link->port->IsOpen(); }

std::string Session::LostReason() const
{
    return link->port->LostReason().empty() ? std::string("the port is not open") : link->port->LostReason();
}

void Session::ChangeLine(std::int32_t baudRate, Parity parity)
{
    line.baudRate = baudRate;
    line.parity = parity;
    // A late reply at the old settings answers nothing asked at the new ones, so it is not
    // waited for (a sweep would take twice as long); what of it arrives is dropped as stray.
    quietAfterTimeoutMs = 0;
    // A driver that refuses keeps its own setting, as a pseudo-terminal keeps no parity.
    if (link->network) {
        // Set at the far end over RFC 2217; a raw or Modbus TCP server keeps its own line.
        if (auto* rfc2217 = dynamic_cast<line::Rfc2217Line*>(link->network.get())) {
            // One that fails leaves the line lost, with the reason for the command to report.
            if (!rfc2217->ChangeLine({baudRate, 8, parity, line::StopBits::kOne},
                                     line::Clock::now() + std::chrono::milliseconds(line.openTimeoutMs))) {
                link->lost = true;
                link->Close();
            }
        }
        return;
    }
    link->serial.SetBaudRate(baudRate);
    link->serial.SetParity(parity);
}

void Session::RequestStop(int signal)
{
    if (!stopRequested)
        stopSignal = signal;
    stopRequested = true;
}

std::optional<std::string> Session::AskLine()
{
    if (stopRequested)
        return std::nullopt;
    return link->ReadLine([this] { return stopRequested; });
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
    // Over the network the silence on the wire is the server's business.
    const std::int64_t silence = link->port != &link->serial ? 0 : SilenceNs(line.baudRate);
    const std::int64_t afterTimeout = static_cast<std::int64_t>(quietAfterTimeoutMs) * 1'000'000;
    const std::int64_t giveUp = timedOutAtNs + 4 * afterTimeout;
    for (;;) {
        // A reply means the request has left the line (the slave had it whole), whatever the
        // rate says its sending took: on a pseudo-terminal it takes no time at all.
        std::int64_t quietFrom = answered ? link->lastReceivedNs : std::max(link->lastReceivedNs, link->lastSentEndNs);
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
            result.lostReason = LostReason();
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
        link->Write(request, length);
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
            // Across the network the round trip is what a user tunes the timeout by.
            if (log && link->port != &link->serial)
                log("RTT: " + Ms(result.responseMs) + " ms");
            result.outcome = match.kind == FrameMatch::Exception ? TransactionResult::Exception : TransactionResult::Ok;
            frameEnd = match.offset + match.length;
            done = true;
            return true;
        };
        link->RunUntil([&] { return replied() || stopRequested || link->lost; }, deadline);
        statistics.stale = link->Stale();
        result.bytesReceived = held.size();
        if (!done) {
            if (link->lost) {
                result.outcome = TransactionResult::PortLost;
                result.lostReason = LostReason();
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
        const std::int64_t until = std::min(std::max(link->lastReceivedNs, from) + quiet, limit);
        if (until <= NowNs() || stopRequested || Lost())
            break;
        link->RunUntil([this] { return stopRequested || Lost(); }, until);
    }
    DropStray();
}

} // namespace movara::cli
