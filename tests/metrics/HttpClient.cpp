/*
 * Drives blocking IPv4 loopback sockets so that a test can act as an HTTP client. Get builds a
 * request and takes the body out of what Ask returns; Ask opens a socket with Connect, writes with
 * SendAll, collects with ReadToEnd and closes it. A caller that uses Connect directly owns the
 * descriptor and has to close it. RaiseFileLimit and FreePort prepare the process and a port
 * number before such connections are made.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace movara::cli::metrics::test {

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0}; // a test that would hang fails instead
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    // MSG_NOSIGNAL turns a peer that has gone into a false result; without it SIGPIPE would end
    // the whole test program. A partial write is false too.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string ReadToEnd(int fd)
{
    std::string got;
    static thread_local char buffer[65536]; // a scrape of a long line in a few reads
    // Ends on 0 (the peer closed) and on -1 (the receive limit or a reset) alike, and keeps what
    // came before.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

std::string Ask(int port, const std::string& request)
{
    const int fd = Connect(port);
    if (fd < 0)
        return "connect failed";
    SendAll(fd, request);
    const std::string got = ReadToEnd(fd);
    ::close(fd);
    return got;
}

std::string Get(int port, const std::string& path)
{
    const std::string response = Ask(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    if (response.rfind("HTTP/1.1 200", 0) != 0 && response.rfind("HTTP/1.0 200", 0) != 0)
        return {};
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

bool RaiseFileLimit(unsigned n)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur >= n)
        return true;
    // A soft limit above the hard one would be rejected, so n is capped first.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, n);
    ::setrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur >= n;
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which lets the kernel choose; getsockname then reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace movara::cli::metrics::test
