/*
 * Keeps running totals for each monitored device and turns them into metric families on request.
 * Record folds one finished transaction into the device with that address; Families reads the
 * totals and builds new samples without changing them. The device counters only grow, while up and
 * the reading are replaced by each transaction. There is no lock here, so a caller that records on
 * one thread and renders on another must keep the two apart.
 */
#include "GatewayMetrics.h"

#include <algorithm>

namespace movara::cli::metrics {

GatewayMetrics::GatewayMetrics(std::string s, std::string l, std::string v, const std::vector<MonitoredDevice>& monitored)
    : site(std::move(s)), line(std::move(l)), version(std::move(v))
{
    for (const MonitoredDevice& m : monitored) {
        Device d;
        d.id = m;
        // The entry at 0 is what makes Families write a series for the reason. Exceptions get no
        // such entries, so a code appears only once the device has sent it.
        for (const char* reason : kRejectReasons)
            d.rejected[reason] = 0;
        devices.push_back(std::move(d));
    }
}

void GatewayMetrics::Record(std::uint8_t address, const TransactionRecord& r)
{
    // The first device with the address takes the record, so addresses should be unique in the
    // monitored list.
    const auto it = std::find_if(devices.begin(), devices.end(), [address](const Device& d) { return d.id.address == address; });
    if (it == devices.end())
        return;
    Device& d = *it;
    // A negative count is raised to 0 before the cast. As an unsigned number, -1 would wrap and
    // lower the total by one, and a scraper takes a falling counter for a restart.
    d.requests += static_cast<std::uint64_t>(std::max(r.requests, 0));
    d.timeouts += static_cast<std::uint64_t>(std::max(r.timeouts, 0));
    // A reason outside kRejectReasons is counted too: the map creates it at 0 and it gets its own
    // series from then on.
    for (const auto& [reason, count] : r.rejected)
        d.rejected[reason] += static_cast<std::uint64_t>(std::max(count, 0));
    // An exception counts as up, because the device did answer, though it brought no value.
    d.up = r.outcome != TransactionRecord::Timeout;
    d.reading = r.outcome == TransactionRecord::Reply ? r.reading : std::nullopt;
    // Left alone when there is no reading, so the time of the last good one can still be scraped
    // after the value itself has gone.
    if (d.reading)
        d.lastReadingUnix = r.unixTime;
    if (r.outcome == TransactionRecord::Exception)
        ++d.exceptions[r.exceptionCode];
    if (d.up) {
        // lower_bound finds the first bound not below the time, so a bound includes its own value:
        // 0.01 falls in the 0.01 bucket and 0.03 in the 0.05 one. A time above 5 enters no bucket
        // and shows only through answered.
        const auto bucket = std::lower_bound(kResponseBuckets.begin(), kResponseBuckets.end(), r.responseS);
        if (bucket != kResponseBuckets.end())
            ++d.buckets[static_cast<std::size_t>(bucket - kResponseBuckets.begin())];
        ++d.answered;
        d.responseSum += r.responseS;
    }
}

Labels GatewayMetrics::DeviceLabels(const Device& d) const
{
    Labels labels{{"site", site}, {"line", line}, {"address", std::to_string(d.id.address)}};
    if (!d.id.name.empty())
        labels.emplace_back("name", d.id.name);
    return labels;
}

std::vector<Family> GatewayMetrics::Families() const
{
    Family temperature{"movara_temperature_celsius", MetricType::Gauge, "Temperature of the last reading.", "celsius", {}};
    Family humidity{"movara_relative_humidity_ratio", MetricType::Gauge, "Relative humidity of the last reading, 0 to 1.",
                    "ratio", {}};
    Family up{"movara_up", MetricType::Gauge, "1 when the device answered its last request, else 0.", "", {}};
    Family last{"movara_last_reading_timestamp_seconds", MetricType::Gauge,
                "Unix time of the device's last good reading.", "seconds", {}};
    Family requests{"movara_requests", MetricType::Counter, "Requests sent to the device, resends included.", "", {}};
    Family timeouts{"movara_timeouts", MetricType::Counter, "Requests the device did not answer in time.", "", {}};
    Family exceptions{"movara_exceptions", MetricType::Counter, "Exception replies of the device, by code.", "", {}};
    Family rejected{"movara_rejected_frames", MetricType::Counter,
                    "Requests whose reply was rejected, by reason.", "", {}};
    Family response{"movara_response_time_seconds", MetricType::Histogram,
                    "Time from a request to its reply or exception.", "seconds", {}};

    // The three beyond the bounds are the +Inf bucket, the sum and the count.
    response.samples.reserve(devices.size() * (kResponseBuckets.size() + 3));
    for (const Device& d : devices) {
        const Labels labels = DeviceLabels(d);
        if (d.reading) {
            // The reading holds tenths of a degree and thousandths of the humidity ratio: 235
            // becomes 23.5 and 456 becomes 0.456.
            temperature.samples.push_back({"", labels, d.reading->temperature / 10.0});
            humidity.samples.push_back({"", labels, d.reading->humidity / 1000.0});
        }
        up.samples.push_back({"", labels, d.up ? 1.0 : 0.0});
        if (d.lastReadingUnix)
            last.samples.push_back({"", labels, *d.lastReadingUnix});
        requests.samples.push_back({"_total", labels, static_cast<double>(d.requests)});
        timeouts.samples.push_back({"_total", labels, static_cast<double>(d.timeouts)});
        for (const auto& [code, count] : d.exceptions) {
            Labels l = labels;
            l.emplace_back("code", std::to_string(code));
            exceptions.samples.push_back({"_total", l, static_cast<double>(count)});
        }
        for (const auto& [reason, count] : d.rejected) {
            Labels l = labels;
            l.emplace_back("reason", reason);
            rejected.samples.push_back({"_total", l, static_cast<double>(count)});
        }
        std::uint64_t cumulative = 0;
        // Each bucket must include all the smaller ones, so the separate counts are added up here:
        // stored counts of 0, 2 and 3 are written as 0, 2 and 5.
        for (std::size_t i = 0; i < kResponseBuckets.size(); ++i) {
            cumulative += d.buckets[i];
            Labels l = labels;
            l.emplace_back("le", NumberText(kResponseBuckets[i]));
            response.samples.push_back({"_bucket", l, static_cast<double>(cumulative)});
        }
        Labels inf = labels;
        inf.emplace_back("le", "+Inf");
        // Taken from answered and not from cumulative, which lacks the times above the last bound.
        // The +Inf bucket and _count have to be equal, and this makes them so.
        response.samples.push_back({"_bucket", inf, static_cast<double>(d.answered)});
        response.samples.push_back({"_sum", labels, d.responseSum});
        response.samples.push_back({"_count", labels, static_cast<double>(d.answered)});
    }

    // Moved, not copied: a scrape of a long line is thousands of samples.
    std::vector<Family> families;
    // Nine families from the loop below, three for the broker and one for the build.
    families.reserve(13);
    // The order of this list is the order in the output. The locals must not be read after it, as
    // their contents have been moved away.
    for (Family* f : {&temperature, &humidity, &up, &last, &requests, &timeouts, &exceptions, &rejected, &response})
        families.push_back(std::move(*f));
    // SetBroker replaces all three counts at once, so published and dropped must be handed in as
    // running totals, not as differences since the last call.
    if (broker) {
        const Labels labels{{"site", site}, {"line", line}};
        families.push_back({"movara_mqtt_queued_readings", MetricType::Gauge,
                            "Readings waiting for the broker.", "readings",
                            {{"", labels, static_cast<double>(broker->queued)}}});
        families.push_back({"movara_mqtt_published_readings", MetricType::Counter,
                            "Readings the broker took.", "readings",
                            {{"_total", labels, static_cast<double>(broker->published)}}});
        families.push_back({"movara_mqtt_dropped_readings", MetricType::Counter,
                            "Readings pushed out of the full queue.", "readings",
                            {{"_total", labels, static_cast<double>(broker->dropped)}}});
    }
    // An info has the fixed value 1; what it tells is in the label.
    families.push_back({"movara_build", MetricType::Info, "The gateway's version.", "",
                        {{"_info", {{"version", version}}, 1}}});
    return families;
}

} // namespace movara::cli::metrics
