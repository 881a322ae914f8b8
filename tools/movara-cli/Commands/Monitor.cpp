// monitor: read the data at a fixed rate until a count or a stop, one line per reading.

#include "Commands.h"

#include "Gateway.h"
#include "Live.h"
#include "MonitorFleet.h"
#include "PortAddress.h"
#include "TextConv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

// Connects the gateway, with the firmware version of each device read first for the discovery
// configs. A refusal of the login stops the monitor.
void StartGateway(LiveContext& c, publish::Gateway& gateway, const publish::GatewayOptions& options,
                  const std::vector<std::uint8_t>& addresses, const publish::DeviceTable& named)
{
    std::vector<publish::DiscoveredDevice> devices;
    for (std::uint8_t address : addresses) {
        publish::DiscoveredDevice d{address, c.options.line.port, std::nullopt, {}, {}};
        if (const auto entry = named.find(address); entry != named.end()) {
            d.name = entry->second.name;
            d.area = entry->second.area;
        }
        if (options.discoveryPrefix && !c.session.StopRequested()) {
            const TransactionResult r = c.session.ReadSettings(address, c.options.wait);
            if (r.outcome == TransactionResult::Ok)
                d.version = FormatVersion(std::get<DeviceSettings>(*r.decoded).version);
        }
        devices.push_back(d);
    }
    Session& session = c.session;
    gateway.Client().OnRefused([&session] { session.RequestStop(); });
    gateway.Start(devices);
}

// A serial server across the network may drop the connection (a cellular link): the monitor
// rides through, trying again 1 s after the loss, then after twice as long each time up to
// 60 s, while its schedule goes on and the readings it misses are marked as such.
class Reconnect {
public:
    explicit Reconnect(LiveContext& c) : c(c) {}

    bool Down() const { return down; }
    int Missed() const { return missed; }
    void Miss() { ++missed; }

    void Lost(const std::string& reason)
    {
        down = true;
        wait = std::chrono::seconds(1);
        retryAt = std::chrono::steady_clock::now() + wait;
        c.Error("lost " + c.options.line.port + ": " + reason + "; reconnecting");
    }

    // Tries again once the back-off has passed; true when the line is back.
    bool TryAgain()
    {
        if (!down || std::chrono::steady_clock::now() < retryAt)
            return false;
        line::OpenError error;
        if (c.session.Open(c.options.line, &error)) {
            down = false;
            c.Error(c.options.line.port + " is back");
            return true;
        }
        wait = std::min<std::chrono::steady_clock::duration>(wait * 2, std::chrono::seconds(60));
        retryAt = std::chrono::steady_clock::now() + wait;
        return false;
    }

private:
    LiveContext& c;
    bool down = false;
    int missed = 0;
    std::chrono::steady_clock::duration wait{};
    std::chrono::steady_clock::time_point retryAt{};
};

int RunMonitor(LiveContext& c)
{
    const LiveOptions& o = c.options;
    const ParsedArgs& parsed = c.inv.args;
    double intervalS = 1.0;
    if (const std::string* t = parsed.Find("--interval")) {
        const long double v = ToFloat(*t);
        if (!(v >= 0 && v <= 86400))
            throw UsageError("--interval must be between 0 and 86400 seconds, not " + Shown(*t));
        intervalS = static_cast<double>(v);
    }
    std::optional<std::int32_t> count;
    if (const std::string* t = parsed.Find("--count"))
        count = IntOption("--count", *t, 1);
    if (parsed.Has("--csv") && o.json)
        throw UsageError("--csv and --json cannot be combined");
    const std::vector<std::uint8_t> addresses = Addresses(parsed, Allowed::Devices | Allowed::Find, true);
    const bool named = addresses.size() > 1;
    const Format format = parsed.Has("--csv") ? Format::Csv : o.json ? Format::Json : Format::Lines;
    // A service's journal needs no line per reading; the summary and the problems still come.
    const bool quiet = parsed.Has("--quiet");
    const auto interval = std::chrono::milliseconds(std::llround(intervalS * 1000.0));
    const FleetSetup fleet = FleetSetupFrom(parsed, o.line.port);
    const std::optional<publish::GatewayOptions> mqtt = publish::GatewayOptionsFrom(parsed, fleet.identity);
    MonitorMetrics metrics(c.loop, fleet, addresses);

    std::unique_ptr<publish::Gateway> gateway;
    if (mqtt) {
        gateway = std::make_unique<publish::Gateway>(*mqtt, c.inv.err, c.loop);
        if (!gateway->Client().LibraryLoaded()) {
            c.Error(gateway->Client().LibraryError());
            return kExitException;
        }
    }
    if (fleet.metrics) {
        std::string said;
        const bool serving = metrics.Start(&said);
        if (serving)
            c.Info(said);
        else
            c.Error(said);
        if (!serving)
            return kExitPort;
    }
    if (!c.Open())
        return c.NotOpenStatus();
    if (gateway)
        StartGateway(c, *gateway, *mqtt, addresses, fleet.devices);
    if (format == Format::Csv && !quiet)
        c.Out(CsvHeader(named));

    Session& session = c.session;
    // A reader that went away (monitor | head -1) is noticed at once, not at the next line,
    // which may be a day away: a pipe's write end then reports an error.
    bool readerGone = false;
    int readerWatch = 0;
#ifndef _WIN32
    struct stat st {};
    if (!quiet && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        readerWatch = c.loop.Watch(STDOUT_FILENO, 0, [&](unsigned what) {
            if ((what & line::EventLoop::kHangUp) == 0)
                return;
            readerGone = true;
            session.RequestStop();
            c.loop.Remove(readerWatch);
            readerWatch = 0;
        });
    }
#endif
    std::optional<std::string> lost;
    const bool network = ParsePortAddress(o.line.port).IsNetwork();
    Reconnect reconnect(c);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::duration next{};
    for (std::int32_t round = 0; !lost && !session.StopRequested() && (!count || round < *count); ++round) {
        reconnect.TryAgain();
        for (const std::uint8_t address : addresses) {
            const LineStatistics before = session.Statistics();
            TransactionResult r;
            if (!reconnect.Down())
                r = session.ReadData(address, o.wait);
            metrics.Transaction(address, r, before, session.Statistics());
            if (r.outcome == TransactionResult::Stopped)
                break;
            if (r.outcome == TransactionResult::PortLost && !network) {
                lost = r.lostReason;
                break;
            }
            if (r.outcome == TransactionResult::PortLost)
                reconnect.Lost(r.lostReason);
            ReadingRow row = RowOf(r, address, LocalTimestamp());
            row.named = named;
            if (const auto entry = fleet.devices.find(address); entry != fleet.devices.end())
                row.name = entry->second.name;
            row.disconnected = reconnect.Down();
            if (row.disconnected)
                reconnect.Miss();
            if (!quiet)
                c.Out(RenderReading(format, row));
            if (gateway) {
                gateway->Reading(address, row);
                const publish::PublishCounts counts = gateway->Counts();
                metrics.Broker(counts.queued, counts.published, counts.dropped);
            }
        }
        if (lost || session.StopRequested() || (count && round + 1 >= *count))
            break;
        // Readings keep to a fixed rate; a round that overran starts the next at once. The
        // clock is read once, so the wait is never negative.
        next += interval;
        const Clock::duration now = Clock::now() - start;
        if (next < now)
            next = now;
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        if (reconnect.Down()) {
            c.loop.RunUntil([&session] { return session.StopRequested(); },
                            line::Clock::now() + std::chrono::milliseconds(waitMs));
        } else if (!session.Pause(static_cast<int>(waitMs)) && !session.StopRequested()) {
            if (!network)
                lost = session.LostReason();
            else
                reconnect.Lost(session.LostReason());
        }
    }
    if (readerWatch != 0)
        c.loop.Remove(readerWatch);
    // As a write to it would have ended the run.
    if (readerGone)
        throw WriteError(std::string("write error: ") + std::strerror(EPIPE));
    // The queue gets its last chance first: a refusal may come during that wait too.
    if (gateway)
        gateway->Finish();
    if (lost)
        c.ReportLost(*lost);
    const bool refused = gateway && gateway->Refusal();
    if (refused && gateway->Client().TakenOver())
        c.Error("the broker " + publish::BrokerUrlText(mqtt->broker.url) + " gave this gateway's session to another client"
                + " with its id " + mqtt->broker.clientId + " (" + *gateway->Refusal()
                + "): another gateway serves this site and line; stopping rather than taking it back");
    else if (refused && gateway->Client().OtherGateway())
        c.Error("the topic root " + mqtt->topicPrefix + " is served by another live gateway, the client "
                + *gateway->Client().OtherGateway() + " (this one is " + mqtt->broker.clientId
                + "): stopping rather than mixing readings with it");
    else if (refused)
        c.Error("the broker " + publish::BrokerUrlText(mqtt->broker.url) + " refused the login: " + *gateway->Refusal());
    const LineStatistics& statistics = session.Statistics();
    c.Err("summary: " + statistics.SummaryLine()
          + (reconnect.Missed() > 0 ? ", disconnected " + std::to_string(reconnect.Missed()) : "")
          + (gateway ? ", " + gateway->CountsText() : "") + "\n");
    if (refused)
        return kExitPort;
    // A stop is the ordinary end of a monitor; only a run without one good reading fails.
    if (lost || statistics.replies == 0)
        return kExitTimeout;
    // A finite run is a job that is done or not: readings that never reached the broker fail it.
    if (gateway && count) {
        const publish::PublishCounts counts = gateway->Counts();
        if (const std::uint64_t left = counts.queued + counts.dropped; left > 0) {
            c.Error(std::to_string(left) + (left == 1 ? " reading was" : " readings were") + " never published ("
                    + std::to_string(counts.queued) + " queued, " + std::to_string(counts.dropped) + " dropped)");
            return kExitUnpublished;
        }
    }
    return kExitOk;
}

} // namespace

Command MonitorCommand()
{
    Command c;
    c.name = "monitor";
    c.synopsis = "--port PORT [--address LIST] [--interval S] [--count N] [--csv] [LINE OPTIONS]";
    c.summary = "Read the data every S seconds (default 1) until N rounds or Ctrl-C/SIGTERM, each round\n"
                "asking every address in turn; then print a summary line on stderr. Exit 3 if no\n"
                "reading succeeded or the port was lost; 6 if N rounds ended with readings the\n"
                "broker never took.";
    c.options = {
        AddressOption(true),
        {"--interval", true, "S", "seconds from one reading's start to the next (0..86400, default 1)"},
        {"--count", true, "N", "stop after N rounds (one reading of every address each)"},
        {"--csv", false, "", "print CSV rows with a header instead of lines"},
        {"--quiet", false, "", "print no line per reading (for a service; the summary still goes to stderr)"},
    };
    for (const OptionInfo& entry : publish::MqttOptionGroup().options)
        c.options.push_back(entry);
    for (const OptionInfo& entry : FleetOptionGroup().options)
        c.options.push_back(entry);
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunMonitor); };
    return c;
}

} // namespace movara::cli
