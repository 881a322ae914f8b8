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

std::string MonitorLine(MonitorFormat format, const TransactionResult& r, const std::string& time)
{
    const auto* reading = r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr;
    const std::string code = std::to_string(r.exceptionCode);
    switch (format) {
    case MonitorFormat::Csv:
        if (reading) {
            const Record f = ReadingFields(*reading);
            return time + "," + f[0].value + "," + f[1].value + ",ok\n";
        }
        return time + ",,," + (r.outcome == TransactionResult::Exception ? "exception " + code : "timeout") + "\n";
    case MonitorFormat::Json: {
        Record rec{{"time", time, true}};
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
    if (reading) {
        const Record f = ReadingFields(*reading);
        return time + " temperature: " + f[0].value + " humidity: " + f[1].value + "\n";
    }
    return time + (r.outcome == TransactionResult::Exception ? " exception: " + code : " timeout") + "\n";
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
// configs.
std::unique_ptr<publish::Gateway> StartGateway(LiveContext& c, const publish::GatewayOptions& options,
                                               const std::vector<std::uint8_t>& addresses)
{
    auto gateway = std::make_unique<publish::Gateway>(options, c.inv.err);
    std::vector<publish::DiscoveredDevice> devices;
    for (std::uint8_t address : addresses) {
        publish::DiscoveredDevice d{address, c.options.line.port.toStdString(), std::nullopt};
        if (options.discoveryPrefix) {
            const TransactionResult r = c.session.ReadSettings(address, c.options.timeoutMs, c.options.retries);
            if (r.outcome == TransactionResult::Ok)
                d.version = FormatVersion(std::get<DeviceSettings>(*r.decoded).version);
        }
        devices.push_back(d);
    }
    Session& session = c.session;
    QObject::connect(&gateway->Client(), &publish::BrokerClient::Refused, &session, [&session] { session.RequestStop(); });
    gateway->Start(devices);
    return gateway;
}

// Ends the publishing; returns kExitPort when the broker refused the login, else `status`.
int FinishGateway(LiveContext& c, publish::Gateway& gateway, const publish::GatewayOptions& options, int status)
{
    if (gateway.Refusal()) {
        c.inv.err.Write(ErrorLine("the broker " + publish::BrokerUrlText(options.broker.url)
                                  + " refused the login: " + gateway.Refusal()->toStdString()));
        return kExitPort;
    }
    gateway.Finish();
    c.inv.err.Write(ErrorLine("mqtt: " + gateway.CountsText()));
    return status;
}

int MonitorLoop(LiveContext& c, MonitorFormat format, qint64 intervalMs, std::optional<std::int32_t> count,
                publish::Gateway* gateway);

int RunMonitor(LiveContext& c)
{
    const LiveOptions& o = c.options;
    const ParsedArgs& parsed = c.inv.args;
    double intervalS = 1.0;
    if (const std::string* t = parsed.Find("--interval")) {
        const long double v = TextToFloat(*t, '.');
        if (!(v >= 0 && v <= 86400))
            throw UsageError("--interval must be between 0 and 86400 seconds, not " + *t);
        intervalS = static_cast<double>(v);
    }
    std::optional<std::int32_t> count;
    if (const std::string* t = parsed.Find("--count"))
        count = IntOption("--count", *t, 1);
    if (parsed.Has("--csv") && o.json)
        throw UsageError("--csv and --json cannot be combined");
    const MonitorFormat format = parsed.Has("--csv") ? MonitorFormat::Csv
                                 : o.json           ? MonitorFormat::Json
                                                    : MonitorFormat::Lines;
    const qint64 intervalMs = static_cast<qint64>(std::llround(intervalS * 1000.0));
    const std::optional<publish::GatewayOptions> mqtt =
        publish::GatewayOptionsFrom(parsed, o.line.port.toStdString());

    if (!c.Open())
        return kExitPort;
    std::unique_ptr<publish::Gateway> gateway;
    if (mqtt)
        gateway = StartGateway(c, *mqtt, {o.address});
    const int status = MonitorLoop(c, format, intervalMs, count, gateway.get());
    return gateway ? FinishGateway(c, *gateway, *mqtt, status) : status;
}

int MonitorLoop(LiveContext& c, MonitorFormat format, qint64 intervalMs, std::optional<std::int32_t> count,
                publish::Gateway* gateway)
{
    const LiveOptions& o = c.options;
    if (format == MonitorFormat::Csv)
        c.inv.out.Write("time,temperature,humidity,status\n");

    Session& session = c.session;
    QElapsedTimer clock;
    clock.start();
    qint64 next = 0;
    for (std::int32_t done = 0; !count || done < *count; ++done) {
        const TransactionResult r = session.ReadData(o.address, o.timeoutMs, o.retries);
        if (r.outcome == TransactionResult::Stopped)
            return kExitOk;
        if (r.outcome == TransactionResult::PortLost)
            return c.ReportFailure(r);
        const std::string time = Timestamp();
        c.inv.out.Write(MonitorLine(format, r, time));
        if (gateway) {
            const auto* reading = r.decoded ? std::get_if<MeasurementReading>(&*r.decoded) : nullptr;
            gateway->Reading(o.address, time, reading, PublishedStatus(r));
        }
        if (count && done + 1 >= *count)
            break;
        // Readings keep to a fixed rate; one that overran starts the next at once.
        next += intervalMs;
        if (next < clock.elapsed())
            next = clock.elapsed();
        QEventLoop wait;
        QTimer::singleShot(static_cast<int>(next - clock.elapsed()), &wait, &QEventLoop::quit);
        QObject::connect(&session, &Session::StopNow, &wait, &QEventLoop::quit);
        if (!session.StopRequested())
            wait.exec();
        if (session.StopRequested())
            return kExitOk;
    }
    return kExitOk;
}

} // namespace

Command MonitorCommand()
{
    Command c;
    c.name = "monitor";
    c.synopsis = "--port PORT [--interval S] [--count N] [--csv] [LINE OPTIONS]";
    c.summary = "Read the data every S seconds (default 1) until N readings or Ctrl-C.";
    c.options = {
        {"--interval", true, "S", "seconds from one reading's start to the next (0..86400, default 1)"},
        {"--count", true, "N", "stop after N readings"},
        {"--csv", false, "", "print CSV rows with a header instead of lines"},
    };
    for (const OptionSpec& spec : publish::MqttOptionGroup().options)
        c.options.push_back(spec);
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunMonitor); };
    return c;
}

} // namespace movara::cli
