#pragma once

// What the gateway knows about its line, kept for a scrape: per device the last reading and the
// counts of what the line did, and the broker's counts. A scrape reads only this, so it never
// causes bus traffic. A device whose last transaction brought no reading has no value samples:
// Prometheus then marks them stale rather than showing a value that is no longer true.

#include "Exposition.h"
#include "Interpretation.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movara::cli::metrics {

// Upper bounds of the response-time buckets, in seconds: a reply at 9600 baud takes about 10 ms,
// a slow device or a long line several times that, and a timeout ends the scale.
inline constexpr std::array<double, 10> kResponseBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

// The reasons a frame is rejected, always shown (at 0 too) so a rate can be taken from the start.
inline constexpr std::array<const char*, 3> kRejectReasons{"bad_checksum", "wrong_address", "wrong_length"};

struct MonitoredDevice {
    std::uint8_t address = 1;
    std::string name; // from --devices; no label when empty
};

// One transaction of monitor, as the line saw it.
struct TransactionRecord {
    enum Outcome { Reply, Exception, Timeout };
    Outcome outcome = Timeout;
    std::uint8_t exceptionCode = 0;
    std::optional<MeasurementReading> reading; // Reply
    double responseS = 0;                      // Reply and Exception
    int requests = 1;                          // resends included
    int timeouts = 0;                          // attempts that timed out
    std::map<std::string, int> rejected;       // attempts by reason, as kRejectReasons name them
    double unixTime = 0;                       // wall clock at the end of the transaction
};

struct BrokerCounts {
    std::uint64_t queued = 0, published = 0, dropped = 0;
};

class GatewayMetrics {
public:
    GatewayMetrics(std::string site, std::string line, std::string version, const std::vector<MonitoredDevice>& devices);

    // An address that is not monitored is ignored.
    void Record(std::uint8_t address, const TransactionRecord& record);
    // With publishing on; without a call the broker's metrics are left out.
    void SetBroker(const BrokerCounts& counts) { broker = counts; }

    std::vector<Family> Families() const;
    std::string Render(ExpositionFormat format) const { return metrics::Render(Families(), format); }

private:
    struct Device {
        MonitoredDevice id;
        bool up = false;
        std::optional<MeasurementReading> reading;
        std::optional<double> lastReadingUnix;
        std::uint64_t requests = 0, timeouts = 0;
        std::map<int, std::uint64_t> exceptions;
        std::map<std::string, std::uint64_t> rejected;
        std::array<std::uint64_t, kResponseBuckets.size()> buckets{}; // not cumulative
        std::uint64_t answered = 0;
        double responseSum = 0;
    };
    Labels DeviceLabels(const Device& d) const;

    std::string site, line, version;
    std::vector<Device> devices; // in the order monitored
    std::optional<BrokerCounts> broker;
};

} // namespace movara::cli::metrics
