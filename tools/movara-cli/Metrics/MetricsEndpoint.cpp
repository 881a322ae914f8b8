/*
 * Runs the metrics server on its own thread, so scrapes are answered while the caller goes on
 * working. Record and SetBroker change the metrics and the server's callback renders them, all
 * under one mutex. Nothing is served until Start has succeeded, and the destructor ends the thread
 * through a pipe.
 */
#include "MetricsEndpoint.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace movara::cli::metrics {

MetricsEndpoint::MetricsEndpoint(GatewayMetrics m, ServerLimits limits)
    : metrics(std::move(m)), server(loop, [this](ExpositionFormat format) {
          // Held for the whole rendering, so a scrape never sees half a transaction; a Record made
          // meanwhile waits for it.
          const std::lock_guard<std::mutex> held(lock);
          return metrics.Render(format);
      }, limits)
{
}

MetricsEndpoint::~MetricsEndpoint()
{
    // The byte makes the loop's pipe readable and so ends it. The join must come before the pipe
    // is closed, as the loop watches it until then.
    if (thread.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
        thread.join();
    }
    for (int fd : wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool MetricsEndpoint::Start(const ListenAddress& address, std::string* reason)
{
    if (!server.Listen(address, reason))
        return false;
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *reason = "cannot make a pipe";
        return false;
    }
    // Registered before the thread starts, so the loop is not touched from two threads. The
    // callback runs inside the loop, where stopping is also read.
    loop.Watch(wake[0], line::EventLoop::kReadable, [this](unsigned) { stopping = true; });
    thread = std::thread([this] {
        // The stop signals belong to the monitor's loop, never to this thread.
        sigset_t stops;
        // pthread_sigmask affects the calling thread alone, so it has to run in here for the
        // signals to be delivered to another thread.
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        loop.RunUntil([this] { return stopping; });
    });
    return true;
}

void MetricsEndpoint::Record(std::uint8_t address, const TransactionRecord& record)
{
    const std::lock_guard<std::mutex> held(lock);
    metrics.Record(address, record);
}

void MetricsEndpoint::SetBroker(const BrokerCounts& counts)
{
    const std::lock_guard<std::mutex> held(lock);
    metrics.SetBroker(counts);
}

} // namespace movara::cli::metrics
