#pragma once

// The gateway's metrics behind its /metrics server, on a thread of its own: a scrape is
// answered at once whatever the line is waiting for, and it reads only what the monitor
// recorded, so it never causes bus traffic. The monitor records from its own thread.

#include "GatewayMetrics.h"
#include "MetricsServer.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace movara::cli::metrics {

class MetricsEndpoint {
public:
    explicit MetricsEndpoint(GatewayMetrics metrics, ServerLimits limits = {});
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds (so a port in use is reported before the monitor starts), then serves until this
    // goes away. False with the reason when the address cannot be bound.
    bool Start(const ListenAddress& address, std::string* reason);
    int Port() const { return server.Port(); }

    void Record(std::uint8_t address, const TransactionRecord& record);
    void SetBroker(const BrokerCounts& counts);

private:
    std::mutex lock; // over metrics
    GatewayMetrics metrics;
    line::EventLoop loop;
    MetricsServer server;
    int wake[2] = {-1, -1}; // a byte on it ends the thread's loop
    bool stopping = false;  // the thread's own
    std::thread thread;
};

} // namespace movara::cli::metrics
