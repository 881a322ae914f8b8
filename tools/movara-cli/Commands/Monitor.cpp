// monitor: read the data at a fixed rate until a count or a stop, one line per reading.

#include "Commands.h"

#include "Gateway.h"
#include "Live.h"
#include "TextConv.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <memory>
#include <optional>

namespace movara::cli {
namespace {

enum class MonitorFormat { Lines, Csv, Json };

std::string Timestamp()
{
    // ISO 8601 local time with its offset from UTC.
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString() + zone;
}

// One reading as a line, CSV row or JSON object; address >= 0 names the device.
std::string MonitorLine(MonitorFormat format, const TransactionResult& r, int address, const std::string& time)
{
    const auto* reading = r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr;
    const std::string code = std::to_string(r.exceptionCode);
    const std::string named = address >= 0 ? std::to_string(address) : std::string();
    switch (format) {
    case MonitorFormat::Csv: {
        const std::string head = time + (named.empty() ? "" : "," + named);
        if (reading) {
            const Record f = ReadingFields(*reading);
            return head + "," + f[0].value + "," + f[1].value + ",ok\n";
        }
        return head + ",,," + (r.outcome == TransactionResult::Exception ? "exception " + code : "timeout") + "\n";
    }
    case MonitorFormat::Json: {
        Record rec{{"time", time, true}};
        if (!named.empty())
            rec.push_back({"address", named});
        if (reading) {
            for (const Field& f : ReadingFields(*reading))
                rec.push_back(f);
        } else if (r.outcome == TransactionResult::Exception) {
            rec.push_back({"exception", code});
        } else {
            rec.push_back({"status", "timeout", true});
        }
        return RenderJson(rec);
    }
    case MonitorFormat::Lines:
        break;
    }
    const std::string head = time + (named.empty() ? "" : " address " + named);
    if (reading) {
        const Record f = ReadingFields(*reading);
        return head + " temperature: " + f[0].value + " humidity: " + f[1].value + "\n";
    }
    return head + (r.outcome == TransactionResult::Exception ? " exception: " + code : " timeout") + "\n";
}

// "ok", "timeout" or "exception N", as the published state says it.
std::string PublishedStatus(const TransactionResult& r)
{
    if (r.outcome == TransactionResult::Ok)
        return "ok";
    if (r.outcome == TransactionResult::Exception)
        return "exception " + std::to_string(r.exceptionCode);
    return "timeout";
}

// Connects the gateway, with the firmware version of each device read first for the discovery
// configs. A refusal of the login stops the monitor.
void StartGateway(LiveContext& c, publish::Gateway& gateway, const publish::GatewayOptions& options,
                  const std::vector<std::uint8_t>& addresses)
{
    std::vector<publish::DiscoveredDevice> devices;
    for (std::uint8_t address : addresses) {
        publish::DiscoveredDevice d{address, c.options.portBytes, std::nullopt};
        if (options.discoveryPrefix && !c.session.StopRequested()) {
            const TransactionResult r = c.session.ReadSettings(address, c.options.wait);
            if (r.outcome == TransactionResult::Ok)
                d.version = FormatVersion(std::get<DeviceSettings>(*r.decoded).version);
        }
        devices.push_back(d);
    }
    Session& session = c.session;
    QObject::connect(&gateway.Client(), &publish::BrokerClient::Refused, &session, [&session] { session.RequestStop(); });
    gateway.Start(devices);
}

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
    const MonitorFormat format = parsed.Has("--csv") ? MonitorFormat::Csv
                                 : o.json           ? MonitorFormat::Json
                                                    : MonitorFormat::Lines;
    const qint64 intervalMs = static_cast<qint64>(std::llround(intervalS * 1000.0));
    const std::optional<publish::GatewayOptions> mqtt = publish::GatewayOptionsFrom(parsed, o.portBytes);

    std::unique_ptr<publish::Gateway> gateway;
    if (mqtt) {
        gateway = std::make_unique<publish::Gateway>(*mqtt, c.inv.err);
        if (!gateway->Client().LibraryLoaded()) {
            c.inv.err.Write(ErrorLine(gateway->Client().LibraryError().toStdString()));
            return kExitException;
        }
    }
    if (!c.Open())
        return kExitPort;
    if (gateway)
        StartGateway(c, *gateway, *mqtt, addresses);
    if (format == MonitorFormat::Csv)
        c.inv.out.Write(named ? "time,address,temperature,humidity,status\n" : "time,temperature,humidity,status\n");

    Session& session = c.session;
    QString lost;
    QElapsedTimer clock;
    clock.start();
    qint64 next = 0;
    for (std::int32_t round = 0; lost.isEmpty() && !session.StopRequested() && (!count || round < *count); ++round) {
        for (const std::uint8_t address : addresses) {
            const TransactionResult r = session.ReadData(address, o.wait);
            if (r.outcome == TransactionResult::Stopped)
                break;
            if (r.outcome == TransactionResult::PortLost) {
                lost = r.lostReason;
                break;
            }
            const std::string time = Timestamp();
            c.inv.out.Write(MonitorLine(format, r, named ? address : -1, time));
            if (gateway) {
                const auto* reading = r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr;
                gateway->Reading(address, time, reading, PublishedStatus(r));
            }
        }
        if (!lost.isEmpty() || session.StopRequested() || (count && round + 1 >= *count))
            break;
        // Readings keep to a fixed rate; a round that overran starts the next at once. The
        // clock is read once, so the wait is never negative.
        next += intervalMs;
        const qint64 now = clock.elapsed();
        if (next < now)
            next = now;
        if (!session.Pause(static_cast<int>(next - now)) && !session.StopRequested())
            lost = session.LostReason();
    }
    if (gateway && gateway->Refusal()) {
        c.inv.err.Write(ErrorLine("the broker " + publish::BrokerUrlText(mqtt->broker.url)
                                  + " refused the login: " + gateway->Refusal()->toStdString()));
        return kExitPort;
    }
    if (gateway)
        gateway->Finish();
    if (!lost.isEmpty())
        c.inv.err.Write(ErrorLine("lost the port: " + lost.toStdString()));
    const LineStatistics& statistics = session.Statistics();
    c.inv.err.Write("summary: " + statistics.SummaryLine() + (gateway ? ", " + gateway->CountsText() : "") + "\n");
    // A stop is the ordinary end of a monitor; only a run without one good reading fails.
    return !lost.isEmpty() || statistics.replies == 0 ? kExitTimeout : kExitOk;
}

} // namespace

Command MonitorCommand()
{
    Command c;
    c.name = "monitor";
    c.synopsis = "--port PORT [--address LIST] [--interval S] [--count N] [--csv] [LINE OPTIONS]";
    c.summary = "Read the data every S seconds (default 1) until N rounds or Ctrl-C/SIGTERM, each round\n"
                "asking every address in turn; then print a summary line on stderr. Exit 3 if no\n"
                "reading succeeded or the port was lost.";
    c.options = {
        AddressOption(true),
        {"--interval", true, "S", "seconds from one reading's start to the next (0..86400, default 1)"},
        {"--count", true, "N", "stop after N rounds (one reading of every address each)"},
        {"--csv", false, "", "print CSV rows with a header instead of lines"},
    };
    for (const OptionInfo& entry : publish::MqttOptionGroup().options)
        c.options.push_back(entry);
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunMonitor); };
    return c;
}

} // namespace movara::cli
