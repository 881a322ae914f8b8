/*
 * Turns the fleet options into a gateway identity, a device table and an optional listen address,
 * then keeps the numbers behind a Prometheus endpoint. FleetSetupFrom checks the options first;
 * the MonitorMetrics constructor then builds the recorder and, except on Windows, the server that
 * renders from it. Start binds the address, while Transaction and Broker feed the shared recorder.
 * Without --metrics there is no recorder, and those calls do nothing.
 */
#include "MonitorFleet.h"

#include "GatewayMetrics.h"
#include "ListenAddress.h"
#ifndef _WIN32
#include "MetricsServer.h"
#endif
#include "MovaraVersion.h"

#include <chrono>

namespace movara::cli {

const OptionGroup& FleetOptionGroup()
{
    static const OptionGroup group{
        "Fleet options",
        {
            {"--site", true, "NAME", "this machine's name in topics, ids and metrics (default host name-6 hex digits)"},
            {"--devices", true, "FILE", "names and areas of the devices, by address ([1] name = ... area = ...)"},
            {"--metrics", true, "[HOST:]PORT", "serve Prometheus metrics at http://HOST:PORT/metrics (host 127.0.0.1)"},
        }};
    return group;
}

FleetSetup FleetSetupFrom(const ParsedArgs& args, const std::string& port)
{
    FleetSetup s;
    // With neither output, --site and --devices would have no effect, so "--site lab" alone is
    // refused; with none of the four given, the setup goes back default-constructed.
    if (!args.Has("--mqtt") && !args.Has("--metrics")) {
        for (const char* option : {"--site", "--devices"}) {
            if (args.Has(option))
                throw UsageError(std::string(option) + " needs --mqtt URL or --metrics [HOST:]PORT");
        }
        return s;
    }
    if (const std::string* t = args.Find("--site"))
        s.identity.site = publish::CheckedSiteName(*t);
    else
        s.identity.site = publish::DefaultSiteName(publish::HostName(), publish::ReadMachineId());
    s.identity.line = publish::StableLineName(port);
    if (const std::string* t = args.Find("--devices"))
        s.devices = publish::ReadDevicesFile(*t);
    if (const std::string* t = args.Find("--metrics")) {
        metrics::ParseListenAddress("--metrics", *t); // refused now, before anything is sent
        s.metrics = *t;
    }
    return s;
}

MonitorMetrics::MonitorMetrics(line::EventLoop& loop, const FleetSetup& setup, const std::vector<std::uint8_t>& addresses)
    : listen(setup.metrics)
{
    if (!listen)
        return;
    std::vector<metrics::MonitoredDevice> devices;
    for (std::uint8_t a : addresses) {
        const auto named = setup.devices.find(a);
        // An address missing from the --devices table is still monitored, under an empty name.
        devices.push_back({a, named != setup.devices.end() ? named->second.name : std::string()});
    }
    state = std::make_unique<metrics::GatewayMetrics>(setup.identity.site, setup.identity.line, MOVARA_VERSION, devices);
#ifdef _WIN32
    (void)loop;
#else
    // The callback holds this and reads state, so the object must stay where it was built. state
    // is declared before server and so is destroyed after it, which keeps the recorder alive for
    // as long as the server exists.
    server = std::make_unique<metrics::MetricsServer>(
        loop, [this](metrics::ExpositionFormat format) { return state->Render(format); });
#endif
}

// Defined here because unique_ptr needs the complete metrics types to delete them, and the header
// only forward-declares them.
MonitorMetrics::~MonitorMetrics() = default;

bool MonitorMetrics::Start(std::string* message)
{
    if (!listen)
        return true;
#ifdef _WIN32
    *message = "--metrics is not available in the Windows build";
    return false;
#else
    metrics::ListenAddress address = metrics::ParseListenAddress("--metrics", *listen);
    std::string reason;
    if (!server->Listen(address, &reason)) {
        *message = "cannot serve metrics on " + *listen + ": " + reason;
        return false;
    }
    // The port is taken from the server after the bind, so the URL shows the one really in use.
    address.port = server->Port();
    *message = "serving metrics at " + metrics::MetricsUrl(address);
    return true;
#endif
}

void MonitorMetrics::Transaction(std::uint8_t address, const TransactionResult& r, const LineStatistics& before,
                                 const LineStatistics& after)
{
    if (!state)
        return;
    metrics::TransactionRecord record;
    // Whatever is neither Ok nor Exception is recorded as Timeout.
    record.outcome = r.outcome == TransactionResult::Ok          ? metrics::TransactionRecord::Reply
                     : r.outcome == TransactionResult::Exception ? metrics::TransactionRecord::Exception
                                                                 : metrics::TransactionRecord::Timeout;
    record.exceptionCode = r.exceptionCode;
    if (r.decoded)
        if (const auto* reading = std::get_if<MeasurementReading>(&*r.decoded))
            record.reading = *reading;
    record.responseS = r.responseMs / 1000.0;
    // The line's counts are running totals, so the differences belong to this transaction alone:
    // requests going from 10 to 12 and timeouts from 4 to 5 record two requests and one timeout.
    record.requests = after.requests - before.requests;
    record.timeouts = after.timeouts - before.timeouts;
    record.rejected = {{"bad_checksum", after.badChecksum - before.badChecksum},
                       {"wrong_address", after.wrongAddress - before.wrongAddress},
                       {"wrong_length", after.wrongLength - before.wrongLength}};
    record.unixTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    state->Record(address, record);
}

void MonitorMetrics::Broker(std::uint64_t queued, std::uint64_t published, std::uint64_t dropped)
{
    if (state)
        state->SetBroker({queued, published, dropped});
}

} // namespace movara::cli
