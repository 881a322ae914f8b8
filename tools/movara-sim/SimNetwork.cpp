/*
 * Serves the simulated devices over TCP to one client at a time, through the same calls as a
 * serial line. Listen binds the socket; Read then both accepts a client and delivers its bytes, so
 * the caller must wait on whatever Fd names at that moment. Raw bytes pass straight through, while
 * Modbus TCP bytes gather in stream_, become RTU frames in requests_ and leave their transaction
 * id for Outgoing to put on the reply. Drop forgets a client with all its buffered bytes, and the
 * next Read accepts again.
 */
#include "SimNetwork.h"

#include "Mbap.h"
#include "ReplyAssembly.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movara::sim {
namespace {

std::string Where(const ListenAddress& where)
{
    return std::string(where.scheme == PortScheme::Mbtcp ? "mbtcp:" : "tcp:") + JoinHostPort(where.host, where.port);
}

// Besides not blocking, the descriptor is marked to close on exec, so a program started from this
// process does not inherit it.
void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The address a socket is bound to, as a client writes it.
std::string BoundHostPort(int fd)
{
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // The address is asked of the socket and not taken from the request, because port 0 lets the
    // system choose and the client needs the number it chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return JoinHostPort(host, static_cast<std::uint16_t>(std::stoi(port)));
}

} // namespace

NetworkLine NetworkLine::Listen(const ListenAddress& where, int baud, char parity)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(where.port);
    if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw LineError("cannot listen on " + Where(where) + ": " + gai_strerror(rc));
    std::string why = "no address";
    int listener = -1;
    // A host name may give several addresses, IPv6 and IPv4 among them; the first that can be
    // bound and listened on is used. When none works, the message carries the last reason.
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        // A restarted simulator takes its port back at once, as a test that restarts it needs.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 8) == 0) {
            listener = fd;
        } else {
            // The reason is saved before close, which may change errno.
            why = std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener < 0)
        throw LineError("cannot listen on " + Where(where) + ": " + why);
    SetNonBlocking(listener);
    const std::string scheme = where.scheme == PortScheme::Mbtcp ? "mbtcp://" : "tcp://";
    return NetworkLine(listener, where.scheme, scheme + BoundHostPort(listener), {baud, parity});
}

NetworkLine::NetworkLine(int listener, PortScheme scheme, std::string path, LineSettings settings)
    : listener_(listener), scheme_(scheme), path_(std::move(path)), settings_(settings)
{
}

NetworkLine::NetworkLine(NetworkLine&& other) noexcept
    : listener_(other.listener_),
      client_(other.client_),
      scheme_(other.scheme_),
      path_(std::move(other.path_)),
      settings_(other.settings_),
      stream_(std::move(other.stream_)),
      requests_(std::move(other.requests_)),
      transactionId_(other.transactionId_)
{
    other.listener_ = -1;
    other.client_ = -1;
}

NetworkLine::~NetworkLine()
{
    Drop();
    if (listener_ >= 0)
        close(listener_);
}

// Both buffers are emptied with the connection; otherwise half a request from one client would be
// joined to the first bytes of the next.
void NetworkLine::Drop()
{
    if (client_ >= 0)
        close(client_);
    client_ = -1;
    stream_.clear();
    requests_.clear();
}

ssize_t NetworkLine::Read(std::uint8_t* into, std::size_t room)
{
    if (client_ < 0) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
            SetNonBlocking(fd);
            // A reply goes out in the pieces the options shape, each at once, as a serial
            // server sends what its line gave it.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            client_ = fd;
        }
        // Reported as nothing to read even when a client was just accepted: Fd now names another
        // descriptor, and the caller has to wait on that one.
        errno = EAGAIN;
        return -1;
    }
    for (;;) {
        // Frames already converted go out before the socket is read again, so a caller with little
        // room gets the rest on its next calls.
        if (scheme_ == PortScheme::Mbtcp && !requests_.empty())
            return Unwrap(into, room);
        const ssize_t got = read(client_, into, room);
        if (got > 0 && scheme_ != PortScheme::Mbtcp)
            return got;
        if (got > 0) {
            // The caller's buffer serves as scratch space here; Unwrap later overwrites it with
            // the RTU form.
            stream_.insert(stream_.end(), into, into + got);
            // One request at a time, as a master sends them: each whole ADU becomes its RTU
            // frame, and the last one's transaction id answers it.
            while (stream_.size() >= kMbapHeaderSize) {
                const auto header = ReadMbapHeader(stream_.data());
                if (!header) {
                    // With a bad header the start of the next ADU cannot be found in the stream,
                    // so the connection is given up, along with frames converted but not yet read.
                    Drop();
                    errno = EAGAIN;
                    return -1;
                }
                // The header's length counts from the unit identifier on. A register read has
                // length 6, one unit byte and five of function and data, which makes 12 bytes in
                // all.
                const std::size_t whole = kMbapUnitOffset + header->length;
                if (stream_.size() < whole)
                    break;
                transactionId_ = header->transactionId;
                AppendRtuFrame(requests_, stream_.data() + kMbapUnitOffset, header->length);
                stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(whole));
            }
            // Back to the top: a finished frame is returned there, while a partial ADU leads to
            // another read, until the socket has no more and gives EAGAIN.
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        // Closed or reset by the client: the next one may come.
        Drop();
        errno = EAGAIN;
        return -1;
    }
}

ssize_t NetworkLine::Unwrap(std::uint8_t* into, std::size_t room)
{
    const std::size_t count = std::min(room, requests_.size());
    std::memcpy(into, requests_.data(), count);
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<ssize_t>(count);
}

std::vector<std::uint8_t> NetworkLine::Outgoing(const std::vector<std::uint8_t>& rtu) const
{
    if (scheme_ != PortScheme::Mbtcp)
        return rtu;
    std::vector<std::uint8_t> adu;
    // Four bytes are the least an RTU frame can have: address, function and two of checksum. The
    // checksum is left out of the ADU, so a 7-byte reply to a one-register read passes on 5 bytes.
    // Replies of several devices that collided normally fail the check and give an empty result.
    if (rtu.size() >= 4 && CrcValid(rtu.data(), rtu.size()))
        AppendMbapAdu(adu, transactionId_, rtu.data(), rtu.size() - 2);
    return adu;
}

bool NetworkLine::WriteAll(const std::uint8_t* bytes, std::size_t count)
{
    std::size_t sent = 0;
    while (sent < count && client_ >= 0) {
        // MSG_NOSIGNAL turns a connection closed by the client into an error here; without it
        // SIGPIPE would by default end the process.
        const ssize_t n = send(client_, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{client_, POLLOUT, 0};
            // The result is not needed: the next send finds out whether there is room or the
            // client is gone.
            poll(&out, 1, 1000);
        } else {
            Drop(); // the client went away mid-reply
        }
    }
    return true;
}

} // namespace movara::sim
