/*
 * Serves scrapes over non-blocking sockets: Listen binds and watches the listening socket, Accept
 * puts an admitted client into the connections map, and OnReady collects its request until the
 * head parses. Respond then stores the reply and Flush sends it, over several writable events if
 * need be, after which the connection drains until Close releases it. The loop's callbacks hold an
 * id rather than a pointer and look it up again, because a connection may be gone by the time one
 * fires.
 */
#include "MetricsServer.h"

#include "HttpRequest.h"
#include "Options.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace movara::cli::metrics {
namespace {

// What a client may send after its response before it is closed anyway.
constexpr std::size_t kDrainLimit = 65536;

} // namespace

// Passes through three states: reading the head (both flags false), sending (responding), then
// draining (both true). The flags are not reset, so a connection carries one request. A timer of 0
// means that none is pending.
struct MetricsServer::Connection {
    int id = 0;
    int fd = -1;
    int watch = 0;
    int timer = 0;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool responding = false;
    bool draining = false; // the response is out; waiting for the client to close
    std::size_t drained = 0;
};

MetricsServer::MetricsServer(line::EventLoop& l, std::function<std::string(ExpositionFormat)> b, ServerLimits lim)
    : loop(l), body(std::move(b)), limits(lim)
{
}

MetricsServer::~MetricsServer()
{
    // Close erases the entry it is given, so begin() moves on until the map is empty. Watches and
    // timers capture this and must be gone before the server is, so the loop has to outlive it.
    while (!connections.empty())
        Close(connections.begin()->first);
    if (listenWatch != 0)
        loop.Remove(listenWatch);
    if (listenFd >= 0)
        ::close(listenFd);
}

bool MetricsServer::Listen(const ListenAddress& address, std::string* reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *reason = ::gai_strerror(rc);
        return false;
    }
    // The loop stops at the first address that binds and listens; error keeps the last failure,
    // reported if none did. errno is copied before close, which may overwrite it.
    int error = 0;
    for (addrinfo* a = found; a != nullptr && listenFd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // A restarted gateway binds again at once, whatever connections linger from the last.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        listenFd = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd < 0) {
        *reason = std::strerror(error);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenWatch = loop.Watch(listenFd, line::EventLoop::kReadable, [this](unsigned) { Accept(); });
    return true;
}

void MetricsServer::Accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN, or a client that left before it was taken (ECONNABORTED)
        if (connections.size() >= limits.maxConnections) {
            // The oldest client still sending its request, or done with its response, makes
            // room: a scrape takes a millisecond, so idle or slow clients, however many, cannot
            // keep it out.
            const auto oldest = std::find_if(connections.begin(), connections.end(), [](const auto& entry) {
                // The map is ordered by id and ids grow, so the first match is the oldest
                // connection that is not in the middle of its response.
                return !entry.second->responding || entry.second->draining;
            });
            if (oldest == connections.end()) {
                const std::string busy = ErrorResponse(503);
                // One best-effort send to a socket that gets neither a watch nor a map entry;
                // whatever does not go out at once is dropped.
                [[maybe_unused]] const ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                ::close(fd);
                ++counts.refused;
                continue;
            }
            ++counts.evicted;
            Close(oldest->first);
        }
        const int id = nextId++;
        auto c = std::make_unique<Connection>();
        c->id = id;
        c->fd = fd;
        c->watch = loop.Watch(fd, line::EventLoop::kReadable, [this, id](unsigned what) { OnReady(id, what); });
        // One timer spans reading, sending and draining, and progress does not extend it. Zeroing
        // timer first keeps Close from cancelling a timer that has already fired.
        c->timer = loop.After(limits.clientTimeout, [this, id] {
            const auto it = connections.find(id);
            if (it == connections.end())
                return;
            it->second->timer = 0;
            ++counts.timedOut;
            Close(id);
        });
        connections.emplace(id, std::move(c));
    }
}

void MetricsServer::OnReady(int id, unsigned what)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    Connection& c = *it->second;
    if (c.responding && !c.draining) {
        if (what & (line::EventLoop::kWritable | line::EventLoop::kHangUp))
            Flush(c);
        return;
    }
    char buffer[4096];
    for (;;) {
        // Never more than the parser may look at, plus one byte to tell "too large".
        std::size_t room = sizeof buffer;
        // The parser must not call a head beyond kMaxRequestHead Incomplete: the next call would
        // then compute a room of 0, and the 0 that recv returns for it would pass for a closed
        // client.
        if (!c.draining)
            room = std::min(room, kMaxRequestHead + 1 - c.in.size());
        const ssize_t n = ::recv(c.fd, buffer, room, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(id); // the client is gone (or done reading its response)
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (c.draining) {
            // Counted and discarded: at 65536 bytes in total the connection stays, one byte more
            // closes it.
            c.drained += static_cast<std::size_t>(n);
            if (c.drained > kDrainLimit) {
                Close(id);
                return;
            }
            continue;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.size() > kMaxRequestHead)
            break;
    }
    if (c.draining)
        return;
    const HeadParse parsed = ParseRequestHead(c.in);
    if (parsed.state == HeadParse::Incomplete)
        return;
    if (parsed.state != HeadParse::Complete) {
        ++counts.refused;
        // Respond may close and erase c through Flush, so c must not be touched after it; the
        // branches return at once.
        Respond(c, ErrorResponse(ErrorStatus(parsed.state)));
        return;
    }
    switch (RouteOf(parsed.request)) {
    case Route::Metrics: {
        const ExpositionFormat format = NegotiateFormat(parsed.request.accept);
        ++counts.served;
        Respond(c, ResponseBytes(200, ContentType(format), body(format), parsed.request.method == "HEAD"));
        return;
    }
    case Route::NotFound:
        ++counts.refused;
        Respond(c, ErrorResponse(404));
        return;
    case Route::MethodNotAllowed:
        ++counts.refused;
        Respond(c, ErrorResponse(405));
        return;
    }
}

void MetricsServer::Respond(Connection& c, std::string bytes)
{
    c.responding = true;
    c.out = std::move(bytes);
    c.in.clear();
    c.in.shrink_to_fit();
    Flush(c);
}

bool MetricsServer::Flush(Connection& c)
{
    while (c.sent < c.out.size()) {
        // sent carries over between calls: if a 10000-byte reply gets 4096 bytes out before
        // EAGAIN, the next writable event resumes at offset 4096. MSG_NOSIGNAL makes a write to a
        // closed peer fail with EPIPE instead of raising SIGPIPE, which by default ends the
        // process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            loop.Change(c.watch, line::EventLoop::kWritable);
            return true;
        }
        if (n < 0) {
            Close(c.id);
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    // Closing with unread input would reset the connection and could cost the client the end of
    // its response; say the response is complete and let the client close first.
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.out.clear();
    c.out.shrink_to_fit();
    loop.Change(c.watch, line::EventLoop::kReadable);
    return true;
}

void MetricsServer::Close(int id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    Connection& c = *it->second;
    // The watch goes before the descriptor, whose number the next accept may reuse. Erasing comes
    // last, since it destroys c.
    loop.Remove(c.watch);
    if (c.timer != 0)
        loop.Cancel(c.timer);
    ::close(c.fd);
    connections.erase(it);
}

} // namespace movara::cli::metrics
