#pragma once

// The network's real peers for the tests: Debian's ser2net and socat in front of a
// simulator's pseudo-terminal, and a plain TCP client. POSIX only.

#include "Hex.h"
#include "Process.h"
#include "TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace movara::test {

// A TCP port on `host` that nothing listens on just now (the system's pick).
std::uint16_t FreeTcpPort(const std::string& host);

// ser2net serving one pseudo-terminal on host:port, with a configuration written into a
// private folder: raw (transparent) or telnet with RFC 2217. The line starts at 9600 N 8 1,
// as ser2net opens the device when a client connects; the simulator sees what it sets.
class Ser2net {
public:
    enum Mode { Raw, Rfc2217 };
    Ser2net(const std::string& device, Mode mode, const std::string& host = "127.0.0.1");
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    const std::string& Host() const { return host; }
    std::uint16_t Port() const { return port; }
    // As movara-cli's --port takes it: tcp://HOST:PORT or rfc2217://HOST:PORT.
    std::string Url() const;
    Child& Process() { return *child; }

private:
    std::string host;
    Mode mode;
    std::uint16_t port = 0;
    TempDir dir{"ser2net"};
    std::unique_ptr<Child> child;
};

// socat relaying host:port to a pseudo-terminal in raw mode, a new connection at a time.
class SocatRelay {
public:
    SocatRelay(const std::string& device, const std::string& host = "127.0.0.1");
    const std::string& Host() const { return host; }
    std::uint16_t Port() const { return port; }
    std::string Url() const; // tcp://HOST:PORT

private:
    std::string host;
    std::uint16_t port = 0;
    std::unique_ptr<Child> child;
};

// A connected TCP client with TCP_NODELAY; closed when it goes away.
class TcpClient {
public:
    TcpClient(const std::string& host, std::uint16_t port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void Write(const Bytes& bytes);
    // What arrives until `count` bytes came or the time passed; fewer means the time passed.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Everything that arrives within the time.
    Bytes Drain(std::chrono::milliseconds time);
    // One read's worth: waits up to `timeout` for something, then takes what is there.
    Bytes ReadSome(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // True when the peer closed the connection within the time.
    bool ClosedByPeer(std::chrono::milliseconds timeout);
    int Fd() const { return fd; }

private:
    int fd = -1;
};

// A socket listening on 127.0.0.1 at a port the system picks (*port), with room for `backlog`
// connections that are not taken yet, and a receive buffer of `receiveBuffer` bytes (0: the
// system's) that accepted connections inherit.
int ListenOnLoopback(int backlog, std::uint16_t* port, int receiveBuffer = 0);

// A listener whose queue is full: the system drops further connection requests, so a connect
// to it neither succeeds nor fails until its caller gives up.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::uint16_t Port() const { return port; }

private:
    int fd = -1;
    int queued[2] = {-1, -1};
    std::uint16_t port = 0;
};

// A server of the test's own that greets each connection in its own bad way until it goes
// away: it never reads a byte, and takes at most a few KiB into its socket.
class HostileServer {
public:
    enum Behaviour {
        Flood,             // 64 KiB at a time, as fast as the connection takes them, of bytes
                           // that every framing drops
        NewOptionsForever, // Telnet WILL, each time for an option not offered before
        Trickle,           // a byte every 100 ms
        Silent,
    };
    explicit HostileServer(Behaviour behaviour);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;
    std::string Url(const std::string& scheme) const; // SCHEME://127.0.0.1:PORT

private:
    void Serve();

    Behaviour behaviour;
    int fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Waits until host:port accepts a connection; false after the time.
bool WaitUntilListening(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace movara::test
