// calibrate: bring the transmitter's reading to that of a reference instrument held beside it.

#include "Commission.h"

#include "Commands.h"
#include "TextConv.h"

#include <cmath>
#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace movara::cli {
namespace {

// Measures how far the device's readings lie from a reference, shifts the stored calibration by
// that difference and checks the result. RunCalibrateCommand settles options and port, then
// RunCalibrate reads the settings, samples the device, prints a plan, asks, writes, verifies and
// samples again. One Quantity per calibrated value carries its figures from the first round to the
// last. References are in whole units while readings, means and calibrations are in tenths, hence
// the factors of ten. The write comes after every check and the confirmation, so an earlier exit
// leaves the device unchanged.
struct Quantity {
    const char* name; // "temperature", "humidity"
    double reference;
    ReadingStats before, after;
    std::int16_t oldTenths = 0;
    std::int16_t newTenths = 0;
};

// The first letter of the name decides: whatever does not start with 't' is read as humidity, so a
// further quantity needs its own case here.
std::int32_t ValueOf(const MeasurementReading& r, const Quantity& q)
{
    return q.name[0] == 't' ? r.temperature : r.humidity;
}

// A transaction that brought no reply: one line saying which and why, and the exit status.
int Failed(LiveContext& c, const std::string& what, const TransactionResult& r)
{
    Asked asked;
    asked.what = what;
    asked.exceptionAsError = true;
    return c.ReportFailure(r, asked);
}

// N readings at the interval; the status of the failure, or -1 when all came.
int TakeReadings(LiveContext& c, std::uint8_t address, const CalibrateOptions& o,
                 std::vector<MeasurementReading>& readings)
{
    readings.clear();
    for (int i = 0; i < o.samples; ++i) {
        // The pause falls between readings only, so 10 samples at 1 s wait 9 s in all. A stop
        // during a pause ends the round with its status.
        if (i > 0) {
            if (const int status = c.PauseOrStatus(o.intervalMs); status >= 0)
                return status;
        }
        const TransactionResult r = c.session.ReadData(address, c.options.wait);
        if (r.outcome != TransactionResult::Ok)
            return Failed(c, "a reading", r);
        readings.push_back(std::get<MeasurementReading>(*r.decoded));
    }
    // Exit statuses are zero or more, so -1 cannot be mistaken for one; callers test for >= 0.
    return -1;
}

ReadingStats StatsFor(const std::vector<MeasurementReading>& readings, const Quantity& q)
{
    std::vector<std::int32_t> values;
    for (const MeasurementReading& r : readings)
        values.push_back(ValueOf(r, q));
    return StatsOf(values);
}

std::string Tenths(std::int32_t t) { return FormatTenths(t, '.'); }

} // namespace

int RunCalibrate(LiveContext& c, std::uint8_t address, const CalibrateOptions& o)
{
    const TransactionResult current = c.session.ReadSettings(address, c.options.wait);
    if (current.outcome != TransactionResult::Ok)
        return Failed(c, "the settings read", current);
    const DeviceSettings old = std::get<DeviceSettings>(*current.decoded);
    // The write keeps these, and the read-back must be able to follow them.
    CheckFollowable(old);

    // Temperature must stay first and humidity second: the write below picks the new calibrations
    // by index.
    std::vector<Quantity> quantities{{"temperature", o.temperatureReference, {}, {}, old.temperatureCalibration}};
    if (o.humidityReference)
        quantities.push_back({"humidity", *o.humidityReference, {}, {}, old.humidityCalibration});

    std::vector<MeasurementReading> readings;
    if (const int failed = TakeReadings(c, address, o, readings); failed >= 0)
        return failed;

    // The plan is printed only once every quantity has passed, so an unsteady humidity also holds
    // back the temperature change.
    Record plan;
    for (Quantity& q : quantities) {
        q.before = StatsFor(readings, q);
        const std::string name = q.name;
        // The spread is in tenths and the limit in whole units: a limit of 0.3 is shown through
        // lround(3.0) as 3 tenths.
        if (!SteadyEnough(q.before, o.maxSpread)) {
            c.Error((name + " readings are not steady: they spread over " + Tenths(q.before.spread)
                             + " in " + std::to_string(o.samples) + " readings (at most "
                             + Tenths(static_cast<std::int32_t>(std::lround(o.maxSpread * 10)))
                             + " allowed); nothing written"));
            return kExitMismatch;
        }
        const std::optional<std::int16_t> next = NewCalibration(q.oldTenths, q.before.mean, q.reference);
        if (!next) {
            // The old calibration is already contained in the mean, so only the remaining
            // difference is added. With 5 tenths stored, a mean of 234 and a reference of 23.0,
            // this gives 5 + 230 - 234 = 1.
            const double wanted = q.oldTenths + q.reference * 10 - q.before.mean;
            c.Error(("the " + name + " calibration would be "
                             + Tenths(static_cast<std::int32_t>(std::lround(wanted)))
                             + ", outside the register's range (-3276.8 .. 3276.7); nothing written"));
            return kExitUsage;
        }
        q.newTenths = *next;
        plan.push_back({name + "-mean", FormatMean(q.before.mean)});
        plan.push_back({name + "-spread", Tenths(q.before.spread)});
        plan.push_back({name + "-calibration-old", Tenths(q.oldTenths)});
        plan.push_back({name + "-calibration-new", Tenths(q.newTenths)});
        // Swapping the old calibration for the new one predicts the next mean: 234 + 1 - 5 = 230
        // tenths, the reference of 23.0.
        plan.push_back({name + "-expected", FormatMean(q.before.mean + q.newTenths - q.oldTenths)});
    }
    c.Out(RenderLines(plan));

    if (!o.yes) {
        c.Err("write the new calibration? [y/N] ");
        const std::optional<std::string> answer = c.session.AskLine();
        // No line at all is not a "no": a requested stop returns its own status, anything else
        // counts as a usage error.
        if (!answer)
            return c.session.StopRequested() ? c.StoppedStatus() : static_cast<int>(kExitUsage);
        // Only these three spellings agree; an empty line or "Yes" declines. Declining is a valid
        // choice, so it exits with success.
        if (*answer != "y" && *answer != "Y" && *answer != "yes") {
            c.Error(("nothing written"));
            return kExitOk;
        }
    }

    // The write carries the whole settings record, so it starts from what the device reported.
    // Without a humidity reference the old humidity calibration goes back as it was.
    DeviceSettings next = old;
    next.temperatureCalibration = quantities[0].newTenths;
    if (quantities.size() > 1)
        next.humidityCalibration = quantities[1].newTenths;
    const TransactionResult ack = c.session.WriteSettings(address, next, c.options.wait);
    // A stop before the write was sent falls through to the ordinary failure below; after it, the
    // device may already hold the new values and the message has to say so.
    if (ack.outcome == TransactionResult::Stopped && c.session.WriteSent())
        return StoppedAfterWrite(c, next, false);
    if (ack.outcome != TransactionResult::Ok)
        return Failed(c, "the write", ack);
    // The second round is worth taking only when the read-back matches; otherwise its figures
    // would belong to an unknown calibration.
    if (const int verified = VerifyWrite(c, c.options.line, address, next, o.settleMs); verified != kExitOk)
        return verified;

    // The vector is reused: TakeReadings clears it first, so the means after the write hold no
    // reading from before it.
    if (const int failed = TakeReadings(c, static_cast<std::uint8_t>(next.address), o, readings);
        failed >= 0)
        return failed;
    Record result;
    bool close = true;
    for (Quantity& q : quantities) {
        q.after = StatsFor(readings, q);
        const std::string name = q.name;
        char distance[32];
        // The mean goes back to whole units first: 230.4 tenths against 23.0 gives a distance of
        // 0.04.
        std::snprintf(distance, sizeof distance, "%.2f", std::fabs(q.after.mean / 10 - q.reference));
        result.push_back({name + "-mean-after", FormatMean(q.after.mean)});
        result.push_back({name + "-distance", distance});
        // One quantity off by too much fails the whole run. The rows are still printed and the new
        // calibration stays in the device; only the exit status tells.
        close = close && WithinATenth(q.after.mean, q.reference);
    }
    c.Out(RenderLines(result));
    return close ? kExitOk : kExitMismatch;
}

namespace {

int RunCalibrateCommand(LiveContext& c)
{
    const CalibrateOptions o = CalibrateOptionsFrom(c.inv.args);
    Addresses(c.inv.args, Allowed::Devices, false); // converted before the port is touched
    // Checked before the port is opened, so an unattended run fails at once instead of after a
    // full round of readings.
    if (!o.yes && isatty(STDIN_FILENO) == 0)
        throw UsageError("calibrate asks before it writes, and there is no terminal to ask on: give --yes");
    if (!c.Open())
        return c.NotOpenStatus();
    return RunCalibrate(c, Addresses(c.inv.args, Allowed::Devices, false).front(), o);
}

const OptionGroup& CalibrateLineOptions()
{
    // The line's options less --json: the result is a few key: value lines for the technician.
    static const OptionGroup group = [] {
        OptionGroup g{"Line options of calibrate", {}};
        for (const OptionInfo& s : LineOptionGroup().options) {
            if (s.name != "--json")
                g.options.push_back(s);
        }
        return g;
    }();
    // The command keeps a pointer to this group, so it must outlive the call; the static is built
    // once, on first use.
    return group;
}

} // namespace

Command CalibrateCommand()
{
    Command c;
    c.name = "calibrate";
    c.synopsis = "--port PORT [--address A] --temperature REF [--humidity REF] [--samples N]\n"
                 "      [--interval S] [--max-spread X] [--settle MS] [--yes] [LINE OPTIONS]";
    c.summary = "Bring the readings to a reference instrument's: take N readings, refuse unsteady ones,\n"
                "compute calibration + (reference - mean), ask, write, read back, read again.";
    c.options = {
        AddressOption(false),
        {"--temperature", true, "REF", "the reference temperature in degrees C (required)"},
        {"--humidity", true, "REF", "the reference humidity in %, to calibrate it too"},
        {"--samples", true, "N", "readings before and after (default 10)"},
        {"--interval", true, "S", "seconds between readings (default 1)"},
        {"--max-spread", true, "X", "largest spread of steady readings (default 0.3)"},
        {"--settle", true, "MS", "wait after the write before reading back (default 200)"},
        {"--yes", false, "", "write without asking (needed when stdin is not a terminal)"},
    };
    c.shared = &CalibrateLineOptions();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunCalibrateCommand); };
    return c;
}

} // namespace movara::cli
