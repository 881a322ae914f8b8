#include "TcpLine.h"

#include "EventLoop.h"
#include "MbtcpLine.h"
#include "NameLookup.h"
#include "Rfc2217Line.h"
#include "SystemText.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace movara::line {
namespace {

// The few places where Winsock and POSIX sockets differ, so the transport above is written once.
#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
constexpr int kRefused = WSAECONNREFUSED, kHostUnreachable = WSAEHOSTUNREACH, kNetUnreachable = WSAENETUNREACH,
              kTimedOut = WSAETIMEDOUT, kReset = WSAECONNRESET, kAborted = WSAECONNABORTED, kPipe = WSAESHUTDOWN;
int SocketError() { return WSAGetLastError(); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool Interrupted(int e) { return e == WSAEINTR; }
bool ConnectStarted(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
void CloseSocketHandle(Socket s) { ::closesocket(s); }
constexpr int kSendFlags = 0;
constexpr int kRecvFlags = 0; // the socket is non-blocking as a whole

// Winsock is started once for the process, before the first lookup.
void StartWinsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Waits for the socket to be readable (or writable, a connect's end included) up to ms (-1
// for ever); > 0 when it is, 0 at the time, < 0 on an error.
int WaitSocket(Socket s, bool forWrite, int ms)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed); // a connect that failed is told here, not as writable
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, ms < 0 ? nullptr : &limit);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kRefused = ECONNREFUSED, kHostUnreachable = EHOSTUNREACH, kNetUnreachable = ENETUNREACH,
              kTimedOut = ETIMEDOUT, kReset = ECONNRESET, kAborted = ECONNABORTED, kPipe = EPIPE;
int SocketError() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool Interrupted(int e) { return e == EINTR; }
bool ConnectStarted(int e) { return e == EINPROGRESS; }
void CloseSocketHandle(Socket s) { ::close(s); }
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kRecvFlags = MSG_DONTWAIT;
void StartWinsock() {}
std::string SystemText(int error) { return std::strerror(error); }

int WaitSocket(Socket s, bool forWrite, int ms)
{
    pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, ms);
}
#endif

// Keep-alive probes after 10 s of silence, 3 of them 5 s apart: a link that died while idle
// (a cellular gateway gone) shows as lost within half a minute instead of two hours.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// What one Pump reads at most: a server that never stops sending must not keep its caller
// from a deadline or fill memory. What is left is told again by poll(), or on Windows by the
// event, which recv() sets again while bytes remain.
constexpr std::size_t kPumpLimit = 16384;

// How long an answer owed to the server (Telnet negotiation) may wait for room to go.
constexpr auto kReplyWait = std::chrono::seconds(1);

int MsUntil(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return -1;
    const auto now = Clock::now();
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

std::string ConnectError(int error)
{
    if (error == kRefused)
        return "connection refused";
    if (error == kHostUnreachable)
        return "host unreachable";
    if (error == kNetUnreachable)
        return "network unreachable";
    if (error == kTimedOut)
        return "timed out connecting";
    return SystemText(error);
}

std::string LostError(int error)
{
    if (error == 0 || error == kPipe)
        return "the server closed the connection";
    if (error == kReset || error == kAborted)
        return "the server reset the connection";
    if (error == kTimedOut)
        return "the connection timed out (no answer to keep-alive)";
    if (error == kHostUnreachable)
        return "host unreachable";
    if (error == kNetUnreachable)
        return "network unreachable";
    return SystemText(error);
}

} // namespace

TcpLine::TcpLine(PortAddress address) : address(std::move(address)) {}

TcpLine::~TcpLine() { CloseSocket(); }

bool TcpLine::HasSocket() const { return static_cast<Socket>(fd) != kNoSocket; }

void TcpLine::CloseSocket()
{
    if (HasSocket())
        CloseSocketHandle(static_cast<Socket>(fd));
    fd = kNoSocket;
#ifdef _WIN32
    if (event != nullptr)
        WSACloseEvent(event);
    event = nullptr;
#endif
    connected = false;
    opened = false;
    held.clear();
}

void TcpLine::Fail(OpenError::Kind kind, std::string text)
{
    failure.kind = kind;
    failure.text = std::move(text);
    CloseSocket();
}

void TcpLine::MarkLost(std::string reason)
{
    if (lostReason.empty())
        lostReason = std::move(reason);
    CloseSocket();
}

void TcpLine::BeginOpen(const LineSettings& wanted, Clock::time_point deadline)
{
    CloseSocket();
    lostReason.clear();
    failure = {};
    settings = wanted;
    openDeadline = deadline;
    nextCandidate = 0;
    BeforeOpen();
    StartWinsock();
    lookup = NameLookup::Start(address.host, std::to_string(address.port));
}

unsigned TcpLine::OpenWaitsFor() const
{
    if (!HasSocket())
        return 0;
    return connected ? EventLoop::kReadable : EventLoop::kWritable;
}

TcpLine::Progress TcpLine::ContinueOpen()
{
    if (opened)
        return Progress::kOpen;
    if (!failure.text.empty())
        return Progress::kFailed;
    if (!HasSocket()) {
        if (!lookup->Done()) {
            if (Clock::now() < openDeadline)
                return Progress::kPending;
            Fail(OpenError::Kind::kOther, "timed out looking up the name");
            return Progress::kFailed;
        }
        if (lookup->Error() != 0) {
            Fail(lookup->NotFound() ? OpenError::Kind::kNotFound : OpenError::Kind::kOther, lookup->ErrorText());
            return Progress::kFailed;
        }
        const Progress started = StartConnect();
        if (started != Progress::kPending || !HasSocket())
            return started;
    }
    if (!connected) {
        const Progress finished = FinishConnect();
        if (finished != Progress::kOpen)
            return finished;
    }
    const Progress after = AfterConnect(settings);
    if (after == Progress::kOpen)
        opened = true;
    else if (after == Progress::kPending && Clock::now() >= openDeadline)
        Fail(OpenError::Kind::kOther, "timed out waiting for " + WaitingFor());
    return opened ? Progress::kOpen : failure.text.empty() ? Progress::kPending : Progress::kFailed;
}

// A connect to the next address the lookup gave, without waiting for it.
TcpLine::Progress TcpLine::StartConnect()
{
    int lastError = kHostUnreachable;
    while (nextCandidate < lookup->Candidates().size()) {
        const auto& c = lookup->Candidates()[nextCandidate++];
#ifdef _WIN32
        const Socket s = ::socket(c.family, SOCK_STREAM, IPPROTO_TCP);
#else
        const Socket s = ::socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#endif
        if (s == kNoSocket) {
            lastError = SocketError();
            continue;
        }
        fd = s;
        const int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
#ifdef _WIN32
        // The probes' timing, as below; Windows sends 10 of them. The event makes the socket
        // non-blocking and is what a caller waits on.
        tcp_keepalive keep{1, kKeepIdleS * 1000, kKeepIntervalS * 1000};
        DWORD returned = 0;
        WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
        event = WSACreateEvent();
        WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_CLOSE);
#else
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
#endif
        if (::connect(s, reinterpret_cast<const sockaddr*>(&c.address), static_cast<int>(c.length)) == 0
            || ConnectStarted(SocketError()))
            return Progress::kPending;
        lastError = SocketError();
        CloseSocket();
    }
    Fail(OpenError::Kind::kOther, ConnectError(lastError));
    return Progress::kFailed;
}

TcpLine::Progress TcpLine::FinishConnect()
{
    if (WaitSocket(static_cast<Socket>(fd), true, 0) == 0) {
        if (Clock::now() < openDeadline)
            return Progress::kPending;
        Fail(OpenError::Kind::kOther, ConnectError(ETIMEDOUT));
        return Progress::kFailed;
    }
    int error = 0;
#ifndef _WIN32
    socklen_t size = sizeof error;
#else
    int size = sizeof error;
#endif
    getsockopt(static_cast<Socket>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    if (error == 0) {
        connected = true;
        return Progress::kOpen;
    }
    // The next address the name has (a name with IPv6 and IPv4 addresses), if any.
    CloseSocket();
    if (nextCandidate < lookup->Candidates().size())
        return StartConnect();
    Fail(OpenError::Kind::kOther, ConnectError(error));
    return Progress::kFailed;
}

bool TcpLine::Open(const LineSettings& wanted, Clock::time_point deadline, OpenError* error)
{
    BeginOpen(wanted, deadline);
    for (;;) {
        const Progress progress = ContinueOpen();
        if (progress == Progress::kOpen)
            return true;
        if (progress == Progress::kFailed) {
            if (error != nullptr)
                *error = failure;
            return false;
        }
        if (!HasSocket()) {
            // The lookup: woken when it is done, or at the deadline.
            lookup->WaitUntil(deadline);
            continue;
        }
        WaitSocket(static_cast<Socket>(fd), !connected, MsUntil(deadline));
    }
}

bool TcpLine::IsOpen() const { return opened && HasSocket(); }

void TcpLine::Close() { CloseSocket(); }

#ifdef _WIN32
NativeHandle TcpLine::Handle() const { return HasSocket() ? event : kNoHandle; }
#else
NativeHandle TcpLine::Handle() const { return HasSocket() ? fd : kNoHandle; }
#endif

bool TcpLine::WaitForInput(Clock::time_point deadline)
{
    return HasSocket() && WaitSocket(static_cast<Socket>(fd), false, MsUntil(deadline)) > 0;
}

void TcpLine::Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void TcpLine::Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data, std::vector<std::uint8_t>&)
{
    data.insert(data.end(), bytes.begin(), bytes.end());
}

TcpLine::Progress TcpLine::AfterConnect(const LineSettings&) { return Progress::kOpen; }

std::string TcpLine::WaitingFor() const { return "the server"; }

bool TcpLine::SendRaw(std::span<const std::uint8_t> bytes, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!HasSocket())
            return false;
        const auto n = ::send(static_cast<Socket>(fd), reinterpret_cast<const char*>(bytes.data()) + sent,
                              static_cast<int>(bytes.size() - sent), kSendFlags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int e = SocketError();
        if (n < 0 && Interrupted(e))
            continue;
        if (n < 0 && WouldBlock(e)) {
            if (WaitSocket(static_cast<Socket>(fd), true, MsUntil(deadline)) <= 0)
                return false;
            continue;
        }
        MarkLost(LostError(e));
        return false;
    }
    return true;
}

bool TcpLine::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline)
{
    if (!IsOpen())
        return false;
    std::vector<std::uint8_t> out;
    Outgoing(bytes, out);
    return SendRaw(out, deadline);
}

bool TcpLine::Pump(std::vector<std::uint8_t>& data)
{
    std::uint8_t buffer[512];
    std::size_t taken = 0;
    for (;;) {
        if (!HasSocket())
            return false;
        if (taken >= kPumpLimit)
            return true;
#ifdef _WIN32
        // The event is set again by the system while bytes or the close are still to be read.
        WSAResetEvent(event);
#endif
        const auto n = ::recv(static_cast<Socket>(fd), reinterpret_cast<char*>(buffer), sizeof buffer, kRecvFlags);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            std::vector<std::uint8_t> reply;
            Incoming({buffer, static_cast<std::size_t>(n)}, data, reply);
            // A server that takes nothing while it sends has lost the stream: an answer
            // cut short would garble everything after it.
            const Clock::time_point replyBy =
                opened ? Clock::now() + kReplyWait : std::min(Clock::now() + kReplyWait, openDeadline);
            if (!reply.empty() && !SendRaw(reply, replyBy)) {
                MarkLost("timed out sending to the server");
                return false;
            }
#ifndef _WIN32
            // poll() tells again of what is left (the close included); the event is not set
            // again for a close that came with the bytes, so on Windows reading goes on until
            // the socket has nothing more.
            if (static_cast<std::size_t>(n) < sizeof buffer)
                return true;
#endif
            continue;
        }
        const int e = n == 0 ? 0 : SocketError();
        if (n < 0 && Interrupted(e))
            continue;
        if (n < 0 && WouldBlock(e))
            return true;
        MarkLost(LostError(e));
        return false;
    }
}

ReadResult TcpLine::Read(std::span<std::uint8_t> into, Clock::time_point deadline)
{
    ReadResult result;
    for (;;) {
        if (held.empty() && IsOpen()) {
            if (!Pump(held) && !IsLost())
                return result;
        }
        if (!held.empty()) {
            result.count = std::min(into.size(), held.size());
            std::copy_n(held.begin(), result.count, into.begin());
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(result.count));
            result.status = ReadStatus::kData;
            return result;
        }
        if (IsLost()) {
            result.status = ReadStatus::kLost;
            return result;
        }
        if (!IsOpen())
            return result;
        // Negotiation alone, bytes the framing dropped, or nothing yet: wait for more until the
        // deadline, and no longer, however much such a server goes on sending.
        if (Clock::now() >= deadline || !WaitForInput(deadline))
            return result;
    }
}

std::size_t TcpLine::DiscardInput()
{
    std::vector<std::uint8_t> dropped;
    if (IsOpen())
        Pump(dropped);
    const std::size_t count = dropped.size() + held.size();
    held.clear();
    return count;
}

std::unique_ptr<TcpLine> MakeNetworkLine(const PortAddress& address)
{
    switch (address.scheme) {
    case PortScheme::Rfc2217: return std::make_unique<Rfc2217Line>(address);
    case PortScheme::Mbtcp: return std::make_unique<MbtcpLine>(address);
    default: return std::make_unique<TcpLine>(address);
    }
}

} // namespace movara::line
