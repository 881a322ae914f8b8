#pragma once

// What makes monitor one gateway of a fleet: its identity (--site and the line's stable name),
// what --devices says of each transmitter, and the --metrics endpoint on the command's event
// loop, fed from the line's transactions as they happen: a scrape reads only what was
// recorded, so it never causes bus traffic.

#include "Cli.h"
#include "DevicesFile.h"
#include "EventLoop.h"
#include "Identity.h"
#include "Session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movara::cli::metrics {
class GatewayMetrics;
class MetricsServer;
} // namespace movara::cli::metrics

namespace movara::cli {

// --site, --devices, --metrics.
const OptionGroup& FleetOptionGroup();

struct FleetSetup {
    publish::GatewayIdentity identity;
    publish::DeviceTable devices;
    std::optional<std::string> metrics; // --metrics as given
};

// Throws UsageError before anything is sent.
FleetSetup FleetSetupFrom(const ParsedArgs& args, const std::string& port);

class MonitorMetrics {
public:
    // Nothing is served without --metrics; every call is then free.
    MonitorMetrics(line::EventLoop& loop, const FleetSetup& setup, const std::vector<std::uint8_t>& addresses);
    ~MonitorMetrics();

    // Binds and serves; false with the one-line reason when it cannot (the address in use).
    bool Start(std::string* message);
    // One transaction of the monitor, with the line's counts before and after it.
    void Transaction(std::uint8_t address, const TransactionResult& result, const LineStatistics& before,
                     const LineStatistics& after);
    void Broker(std::uint64_t queued, std::uint64_t published, std::uint64_t dropped);

private:
    std::optional<std::string> listen;
    std::unique_ptr<metrics::GatewayMetrics> state;
#ifndef _WIN32
    std::unique_ptr<metrics::MetricsServer> server; // POSIX sockets
#endif
};

} // namespace movara::cli
