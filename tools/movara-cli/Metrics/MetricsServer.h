#pragma once

// The /metrics endpoint of monitor: a non-blocking listener driven by the program's event loop,
// one request per connection. A client is never waited for: each has a deadline for its
// request and the response; at the connection cap a new client pushes out the oldest one that
// is not being answered right now (or gets 503 when every one is); a request that
// does not parse is answered and closed. POSIX sockets.

#include "Exposition.h"
#include "EventLoop.h"
#include "ListenAddress.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace movara::cli::metrics {

struct ServerLimits {
    std::size_t maxConnections = 32;
    // From the connection to the end of the response; Prometheus's own scrape timeout is 10 s.
    std::chrono::milliseconds clientTimeout{5000};
};

struct ServerCounts {
    std::uint64_t served = 0;   // 200 responses
    std::uint64_t refused = 0;  // 4xx and 503 responses
    std::uint64_t timedOut = 0; // closed at their deadline
    std::uint64_t evicted = 0;  // pushed out by a newer client at the cap
};

class MetricsServer {
public:
    // body(format) is the exposition a scrape gets, rendered when the request is complete.
    MetricsServer(line::EventLoop& loop, std::function<std::string(ExpositionFormat)> body, ServerLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and listens; false with the reason ("Address already in use") when it cannot.
    bool Listen(const ListenAddress& address, std::string* reason);
    // The port bound (the one the system chose for port 0).
    int Port() const { return boundPort; }
    std::size_t Connections() const { return connections.size(); }
    const ServerCounts& Counts() const { return counts; }

private:
    struct Connection;
    void Accept();
    void OnReady(int id, unsigned what);
    void Respond(Connection& c, std::string bytes);
    bool Flush(Connection& c); // false once it is closed
    void Close(int id);

    line::EventLoop& loop;
    std::function<std::string(ExpositionFormat)> body;
    ServerLimits limits;
    int listenFd = -1;
    int listenWatch = 0;
    int boundPort = 0;
    int nextId = 1;
    std::map<int, std::unique_ptr<Connection>> connections;
    ServerCounts counts;
};

} // namespace movara::cli::metrics
