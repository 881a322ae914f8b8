// write: new settings; fields not given are kept from a read of the settings made first.

#include "Commands.h"

#include "Live.h"
#include "TextConv.h"

#include <optional>

namespace movara::cli {
namespace {

struct WriteFields {
    std::optional<std::int32_t> address, baudIndex, parityIndex;
    std::optional<std::int16_t> temperatureCalibration, humidityCalibration;
    bool Complete() const
    {
        return address && baudIndex && parityIndex && temperatureCalibration && humidityCalibration;
    }
};

WriteFields WriteFieldsFrom(const ParsedArgs& parsed)
{
    WriteFields w;
    if (const std::string* t = parsed.Find("--new-address"))
        w.address = TextToInt(*t);
    if (const std::string* t = parsed.Find("--baud-index"))
        w.baudIndex = TextToInt(*t);
    if (const std::string* t = parsed.Find("--parity-index"))
        w.parityIndex = TextToInt(*t);
    if (const std::string* t = parsed.Find("--temp-cal"))
        w.temperatureCalibration = CalibrationTenths(TextToFloat(*t, '.'));
    if (const std::string* t = parsed.Find("--hum-cal"))
        w.humidityCalibration = CalibrationTenths(TextToFloat(*t, '.'));
    return w;
}

int RunWrite(LiveContext& c)
{
    const LiveOptions& o = c.options;
    // Every text is converted before the port is touched.
    const WriteFields fields = WriteFieldsFrom(c.inv.args);
    if (!c.Open())
        return kExitPort;

    DeviceSettings settings;
    if (!fields.Complete()) {
        const TransactionResult current = c.session.ReadSettings(o.address, o.timeoutMs, o.retries);
        if (current.outcome != TransactionResult::Ok)
            return c.ReportFailure(current);
        settings = std::get<DeviceSettings>(*current.decoded);
    }
    settings.address = fields.address.value_or(settings.address);
    settings.baudIndex = fields.baudIndex.value_or(settings.baudIndex);
    settings.parityIndex = fields.parityIndex.value_or(settings.parityIndex);
    settings.temperatureCalibration = fields.temperatureCalibration.value_or(settings.temperatureCalibration);
    settings.humidityCalibration = fields.humidityCalibration.value_or(settings.humidityCalibration);
    const TransactionResult r = c.session.WriteSettings(o.address, settings, o.timeoutMs, o.retries);
    if (r.outcome != TransactionResult::Ok)
        return c.ReportFailure(r);
    // What the device now holds, in the form a settings read shows it (the registers travel as
    // 16 bits).
    DeviceSettings shown = settings;
    shown.address = static_cast<std::uint16_t>(settings.address);
    shown.baudIndex = static_cast<std::uint16_t>(settings.baudIndex);
    shown.parityIndex = static_cast<std::uint16_t>(settings.parityIndex);
    c.inv.out.Write(c.Render(SettingsFields(shown, false)));
    return kExitOk;
}

} // namespace

Command WriteCommand()
{
    Command c;
    c.name = "write";
    c.synopsis = "--port PORT [--new-address N] [--baud-index N] [--parity-index N]\n"
                 "      [--temp-cal X] [--hum-cal X] [LINE OPTIONS]";
    c.summary = "Write the settings. Fields not given are taken from a read of the settings made first.";
    c.options = {
        {"--new-address", true, "N", "the device's new address"},
        {"--baud-index", true, "N", "baud rate index: 0..4 of 1200 2400 4800 9600 19200"},
        {"--parity-index", true, "N", "parity index: 0..2 of N O E"},
        {"--temp-cal", true, "X", "temperature calibration in degrees C, '.' as separator"},
        {"--hum-cal", true, "X", "humidity calibration in %, '.' as separator"},
    };
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunWrite); };
    return c;
}

} // namespace movara::cli
