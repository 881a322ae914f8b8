#include "TcpLine.h"

#include "EventLoop.h"
#include "MbtcpLine.h"
#include "Rfc2217Line.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movara::line {
namespace {

// Keep-alive probes after 10 s of silence, 3 of them 5 s apart: a link that died while idle
// (a cellular gateway gone) shows as lost within half a minute instead of two hours.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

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
    switch (error) {
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ETIMEDOUT: return "timed out connecting";
    default: return std::strerror(error);
    }
}

std::string LostError(int error)
{
    switch (error) {
    case 0: return "the server closed the connection";
    case ECONNRESET: return "the server reset the connection";
    case EPIPE: return "the server closed the connection";
    case ETIMEDOUT: return "the connection timed out (no answer to keep-alive)";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    default: return std::strerror(error);
    }
}

} // namespace

// The name lookup, which may outlive the line that asked: the system's getaddrinfo() cannot be
// cancelled, so a line that gives up leaves the thread to finish into this shared state.
struct TcpLine::Lookup {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    int error = 0; // getaddrinfo's code
    struct Candidate {
        sockaddr_storage address;
        socklen_t length;
        int family;
    };
    std::vector<Candidate> candidates;

    void Run(const std::string& host, const std::string& port)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        // AI_ADDRCONFIG hides the loopback addresses of a machine with no other network.
        if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
            hints.ai_flags = AI_NUMERICSERV;
            rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        }
        std::vector<Candidate> list;
        for (addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
            Candidate c{};
            std::memcpy(&c.address, a->ai_addr, a->ai_addrlen);
            c.length = a->ai_addrlen;
            c.family = a->ai_family;
            list.push_back(c);
        }
        if (found != nullptr)
            freeaddrinfo(found);
        const std::lock_guard guard(mutex);
        error = rc;
        candidates = std::move(list);
        done = true;
        doneChanged.notify_all();
    }
};

TcpLine::TcpLine(PortAddress address) : address(std::move(address)) {}

TcpLine::~TcpLine() { CloseSocket(); }

void TcpLine::CloseSocket()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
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
    lookup = std::make_shared<Lookup>();
    const std::string host = address.host;
    const std::string port = std::to_string(address.port);
    // An address needs no lookup; a name is looked up beside the caller, which keeps running.
    if (address.host.find_first_not_of("0123456789.") == std::string::npos || address.host.find(':') != std::string::npos) {
        lookup->Run(host, port);
    } else {
        std::thread([state = lookup, host, port] { state->Run(host, port); }).detach();
    }
}

unsigned TcpLine::OpenWaitsFor() const
{
    if (fd < 0)
        return 0;
    return connected ? EventLoop::kReadable : EventLoop::kWritable;
}

TcpLine::Progress TcpLine::ContinueOpen()
{
    if (opened)
        return Progress::kOpen;
    if (!failure.text.empty())
        return Progress::kFailed;
    if (fd < 0) {
        {
            const std::lock_guard guard(lookup->mutex);
            if (!lookup->done) {
                if (Clock::now() < openDeadline)
                    return Progress::kPending;
                Fail(OpenError::Kind::kOther, "timed out looking up the name");
                return Progress::kFailed;
            }
        }
        if (lookup->error != 0) {
            const int e = lookup->error;
            if (e == EAI_NONAME
#ifdef EAI_NODATA
                || e == EAI_NODATA
#endif
            )
                Fail(OpenError::Kind::kNotFound, "name not found");
            else if (e == EAI_AGAIN)
                Fail(OpenError::Kind::kNotFound, "name not found (no name server answered)");
            else
                Fail(OpenError::Kind::kOther, std::string("name lookup failed: ") + gai_strerror(e));
            return Progress::kFailed;
        }
        const Progress started = StartConnect();
        if (started != Progress::kPending || fd < 0)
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
    int lastError = EHOSTUNREACH;
    while (nextCandidate < lookup->candidates.size()) {
        const auto& c = lookup->candidates[nextCandidate++];
        fd = ::socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&c.address), c.length) == 0 || errno == EINPROGRESS)
            return Progress::kPending;
        lastError = errno;
        ::close(fd);
        fd = -1;
    }
    Fail(OpenError::Kind::kOther, ConnectError(lastError));
    return Progress::kFailed;
}

TcpLine::Progress TcpLine::FinishConnect()
{
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
        if (Clock::now() < openDeadline)
            return Progress::kPending;
        Fail(OpenError::Kind::kOther, ConnectError(ETIMEDOUT));
        return Progress::kFailed;
    }
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) {
        connected = true;
        return Progress::kOpen;
    }
    // The next address the name has (a name with IPv6 and IPv4 addresses), if any.
    ::close(fd);
    fd = -1;
    if (nextCandidate < lookup->candidates.size())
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
        if (fd < 0) {
            // The lookup: woken when it is done, or at the deadline.
            std::unique_lock guard(lookup->mutex);
            lookup->doneChanged.wait_until(guard, deadline, [this] { return lookup->done; });
            continue;
        }
        pollfd p{fd, static_cast<short>(connected ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, MsUntil(deadline));
    }
}

bool TcpLine::IsOpen() const { return opened && fd >= 0; }

void TcpLine::Close() { CloseSocket(); }

NativeHandle TcpLine::Handle() const { return fd >= 0 ? fd : kNoHandle; }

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
        if (fd < 0)
            return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, MsUntil(deadline)) <= 0)
                return false;
            continue;
        }
        MarkLost(LostError(errno));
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
    for (;;) {
        if (fd < 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            std::vector<std::uint8_t> reply;
            Incoming({buffer, static_cast<std::size_t>(n)}, data, reply);
            if (!reply.empty() && !SendRaw(reply, Clock::now() + std::chrono::seconds(1)))
                return false;
            if (static_cast<std::size_t>(n) < sizeof buffer)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        MarkLost(LostError(n == 0 ? 0 : errno));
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
        // Negotiation alone, or nothing yet: wait for more until the deadline.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MsUntil(deadline)) <= 0)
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
