/*
 * Gives network tests their other end: listeners that misbehave on purpose, ser2net and socat as
 * child processes that put a device on TCP, and a blocking client with time limits. Both relays
 * start through StartListening, which picks a port, launches the child and returns once the port
 * is taken. Set-up failures throw std::runtime_error, while the client's reads return whatever
 * came in time. The sockets are close-on-exec, so the programs started here do not inherit them.
 */
#include "NetPeers.h"

#include "PortAddress.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movara::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as no limit. The cast drops fractions, so
// 0.9 ms left gives 0 and poll only looks.
int MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A socket connected to host:port, or -1 with errno set.
int Connect(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        // getaddrinfo reports through its return value and need not set errno, so the caller's
        // message gets a fitting error here.
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            const int error = errno;
            close(fd);
            fd = -1;
            // close may change errno, and the caller wants the reason the connect failed.
            errno = error;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// True while something listens on host:port, found without connecting: a connection would
// make ser2net open the line, and a forked socat child read from it, before the test does.
bool Bound(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // errno is read before close can change it. Other bind errors, such as an address this host
    // does not have, count as not bound.
    const bool inUse = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == EADDRINUSE;
    if (fd >= 0)
        close(fd);
    freeaddrinfo(found);
    return inUse;
}

// The peers print nothing when they are ready: they are ready once their port is bound. Each
// attempt picks a fresh port, in case another test took the one picked.
template <typename Argv>
std::uint16_t StartListening(const std::string& host, std::unique_ptr<Child>& child, Argv argvFor)
{
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = FreeTcpPort(host);
        const std::vector<std::string> argv = argvFor(port);
        child = std::make_unique<Child>(argv);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!Bound(host, port) && Clock::now() < deadline) {
            // Keeps its pipes drained meanwhile.
            child->WaitForOutput([](const std::string&) { return false; }, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Bound(host, port))
            return port;
        // Stops this attempt's child before the next one replaces it, and keeps what it wrote to
        // stderr. Only the last attempt's text reaches the exception.
        why = argv.front() + " did not listen on " + JoinHostPort(host, port) + ": " + child->Stop(SIGTERM).err;
    }
    throw std::runtime_error(why);
}

} // namespace

// The address leaves the port at 0, so the system picks a free one and getsockname tells which.
// The caller owns the returned descriptor.
int ListenOnLoopback(int backlog, std::uint16_t* port, int receiveBuffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, since accepted connections inherit the size from the listener.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

// Nothing here ever accepts, so the object's own clients fill the queue of a listener with backlog
// 0. A later connect then gets no answer instead of a refusal.
FullListener::FullListener()
{
    fd = ListenOnLoopback(0, &port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int& c : queued) {
        // Non-blocking, because a connect that finds the queue full would hold up the constructor.
        c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The connects return before their handshakes are done; the pause lets them take their places
    // in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullListener::~FullListener()
{
    for (int c : queued)
        close(c);
    close(fd);
}

HostileServer::HostileServer(Behaviour behaviour) : behaviour(behaviour)
{
    // Serve never reads, so with this small receive buffer a client that keeps sending soon meets
    // a full connection.
    fd = ListenOnLoopback(4, &port, 4096);
    thread = std::thread([this] { Serve(); });
}

HostileServer::~HostileServer()
{
    // Serve checks the flag after waits of at most 100 ms, so the join is short. The listener is
    // closed only once the thread has stopped using it.
    stop = true;
    thread.join();
    close(fd);
}

std::string HostileServer::Url(const std::string& scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

// Serves one client at a time: without one it waits for a connection, with one it waits for room
// to send. Further connections stay in the backlog until a send fails. A Silent server never
// sends, so it keeps its first client until the end.
void HostileServer::Serve()
{
    int client = -1;
    std::vector<std::uint8_t> chunk;
    for (unsigned round = 0; !stop; ++round) {
        pollfd p{client < 0 ? fd : client, static_cast<short>(client < 0 ? POLLIN : POLLOUT), 0};
        // The 50 ms limit lets the loop see stop while nothing happens.
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (client < 0) {
            client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        if (behaviour == Silent) {
            // An idle connection is writable at once, so without the pause this loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        chunk.clear();
        if (behaviour == Flood) {
            chunk.assign(65536, 0x07); // no framing's own: not a Modbus TCP header, no Telnet command
        } else if (behaviour == NewOptionsForever) {
            // Each entry is a Telnet IAC WILL with an option number that wraps at 256: round 2
            // starts at 200, reaches 255 at i = 55 and goes on from 0.
            for (int i = 0; i < 100; ++i)
                chunk.insert(chunk.end(), {0xFF, 0xFB, static_cast<std::uint8_t>(round * 100 + i)});
        } else {
            chunk.push_back(0x01);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A full send buffer gives EAGAIN, and that chunk is simply dropped. Another error means
        // the client is gone, so the next round accepts again. MSG_NOSIGNAL keeps a closed
        // connection from ending the test process with SIGPIPE.
        if (send(client, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            close(client);
            client = -1;
        }
    }
    if (client >= 0)
        close(client);
}

// Binds to port 0, reads back the number the system chose and releases it. Nothing reserves the
// port afterwards, which is why StartListening tries more than once.
std::uint16_t FreeTcpPort(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), "0", &hints, &found) != 0)
        throw std::runtime_error("not an address: " + host);
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        freeaddrinfo(found);
        throw std::runtime_error("cannot bind on " + host + ": " + std::strerror(errno));
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    close(fd);
    const auto* any = reinterpret_cast<sockaddr*>(&bound);
    return ntohs(any->sa_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Makes a real connection, unlike Bound, so the peer sees a client that leaves at once. A zero
// timeout returns false without trying.
bool WaitUntilListening(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const int fd = Connect(host, port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Ser2net::Ser2net(const std::string& device, Mode mode, const std::string& host) : host(host), mode(mode)
{
    const std::string config = dir.Path("ser2net.yaml");
    // Each attempt rewrites the file with its own port. The temporary stream closes at the end of
    // its statement, so the text is on file before the child starts.
    port = StartListening(host, child, [&](std::uint16_t candidate) {
        std::ofstream(config) << "connection: &sim\n"
                              << "  accepter: " << (mode == Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,")
                              << (host.find(':') != std::string::npos ? "ipv6," : "ipv4,") << host << ","
                              << candidate << "\n"
                              << "  connector: serialdev," << device << ",9600n81,local\n"
                              << "  options:\n"
                              << "    mdns: false\n";
        // -u: no UUCP lock, so nothing of ours in /run/lock; -P: the PID file ours alone.
        return std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-u", "-c", config, "-P", dir.Path("ser2net.pid")};
    });
}

Ser2net::~Ser2net()
{
    // The body runs before the members are destroyed, so the child ends while dir still exists.
    if (child)
        child->Stop(SIGTERM);
}

std::string Ser2net::Url() const
{
    return std::string(mode == Rfc2217 ? "rfc2217://" : "tcp://") + JoinHostPort(host, port);
}

SocatRelay::SocatRelay(const std::string& device, const std::string& host) : host(host)
{
    const bool ipv6 = host.find(':') != std::string::npos;
    port = StartListening(host, child, [&](std::uint16_t candidate) {
        // For host ::1 and port 5000 this gives "TCP6-LISTEN:5000,bind=[::1],reuseaddr,fork"; the
        // brackets keep the address's colons apart from socat's own. With fork the listener
        // outlives each client, so a test can connect again.
        const std::string listen = std::string(ipv6 ? "TCP6-LISTEN:" : "TCP4-LISTEN:") + std::to_string(candidate)
                                   + ",bind=" + (ipv6 ? "[" + host + "]" : host) + ",reuseaddr,fork";
        // -t 0: a child whose client left ends at once, before it can read the next reply.
        return std::vector<std::string>{"socat", "-t", "0", listen, "FILE:" + device + ",raw,echo=0"};
    });
}

std::string SocatRelay::Url() const
{
    return "tcp://" + JoinHostPort(host, port);
}

TcpClient::TcpClient(const std::string& host, std::uint16_t port)
{
    fd = Connect(host, port);
    if (fd < 0)
        throw std::runtime_error("cannot connect to " + JoinHostPort(host, port) + ": " + std::strerror(errno));
    const int on = 1;
    // Otherwise Nagle's algorithm could hold back a small write and merge it with the next, and
    // pieces a test sends apart would arrive as one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TcpClient::~TcpClient()
{
    if (fd >= 0)
        close(fd);
}

void TcpClient::Write(const Bytes& bytes)
{
    std::size_t sent = 0;
    // send may take only part of the bytes, so each round goes on from what was sent.
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

// One deadline covers the whole read rather than restarting with each piece. Time-out, close and
// error all end it early, so the caller has to check the size.
Bytes TcpClient::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Bytes got;
    while (got.size() < count) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, MsUntil(deadline)) <= 0)
            break;
        std::uint8_t buffer[1024];
        // Asks only for what is missing, so later bytes stay in the socket: with count 1030 and
        // 1024 read, it asks for 6.
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes TcpClient::Drain(std::chrono::milliseconds time)
{
    // A count that is never reached, so only the deadline, a close or an error ends the read.
    return Read(static_cast<std::size_t>(-1), time);
}

// A single recv of up to 1024 bytes, which shows what had arrived by then. Empty means time-out,
// close or error.
Bytes TcpClient::ReadSome(std::chrono::milliseconds timeout)
{
    Bytes got;
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(timeout.count())) <= 0)
        return got;
    std::uint8_t buffer[1024];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0)
        got.assign(buffer, buffer + n);
    return got;
}

// Bytes still queued are read and thrown away, since the close shows only after them. An orderly
// end (0) and a reset both count as closed; the deadline bounds the wait even if data keeps coming
// with pauses.
bool TcpClient::ClosedByPeer(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, MsUntil(deadline)) <= 0)
            return false;
        std::uint8_t buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace movara::test
