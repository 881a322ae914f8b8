// write: new settings; fields not given are kept from a read of the settings made first.

#include "Commands.h"

#include "Commission.h"
#include "PortAddress.h"
#include "TextConv.h"

#include <optional>

namespace movara::cli {
namespace {

// One optional per writable setting, empty when its option was not given. Presence is what counts,
// not the value, so "--baud-index 0" is a given field.
struct WriteFields {
    std::optional<std::int32_t> address, baudIndex, parityIndex;
    std::optional<std::int16_t> temperatureCalibration, humidityCalibration;
    // True when nothing has to be kept from the device, which lets RunWrite skip its first read.
    bool Complete() const
    {
        return address && baudIndex && parityIndex && temperatureCalibration && humidityCalibration;
    }
};

// The registers hold 16 bits; a value outside what they hold, or an index outside its list,
// is refused rather than sent wrapped (the window keeps its legacy wrap).
std::int32_t InRange(const char* name, const std::string& text, std::int32_t first, std::int32_t last)
{
    const std::int32_t value = ToInt(text);
    // Both ends are allowed values.
    if (value < first || value > last)
        throw UsageError(std::string(name) + " must be between " + std::to_string(first) + " and "
                         + std::to_string(last) + ", not " + Shown(text));
    return value;
}

// Converts degrees or percent text to the tenths that are sent: 1.5 becomes 15. The range check
// has to come before the conversion, because the result is 16 bits wide: -3276.8 and 3276.7 are
// exactly -32768 and 32767 tenths.
std::int16_t Calibration(const char* name, const std::string& text)
{
    const long double value = ToFloat(text);
    if (!CalibrationFits(value))
        throw UsageError(std::string(name) + " must be between -3276.8 and 3276.7, not " + Shown(text));
    return CalibrationTenths(value);
}

WriteFields WriteFieldsFrom(const ParsedArgs& parsed)
{
    WriteFields w;
    if (const std::string* t = parsed.Find("--new-address"))
        w.address = LineWord("--new-address", [t] { return ParseAddress(*t, Allowed::Devices); });
    // The upper limit follows the list, so with five rates 4 is accepted and 5 refused.
    if (const std::string* t = parsed.Find("--baud-index"))
        w.baudIndex = InRange("--baud-index", *t, 0, static_cast<std::int32_t>(kBaudList.size()) - 1);
    if (const std::string* t = parsed.Find("--parity-index"))
        w.parityIndex = InRange("--parity-index", *t, 0, static_cast<std::int32_t>(kParityList.size()) - 1);
    if (const std::string* t = parsed.Find("--temp-cal"))
        w.temperatureCalibration = Calibration("--temp-cal", *t);
    if (const std::string* t = parsed.Find("--hum-cal"))
        w.humidityCalibration = Calibration("--hum-cal", *t);
    return w;
}

// Before a device is moved to another address: whether one already answers there. Returns the
// exit status when the write must not go ahead, else -1.
int RefuseTakenAddress(LiveContext& c, std::uint8_t address)
{
    // Only silence clears the address. An exception reply also counts as taken, since a device
    // must be there to send it, and a stop or a lost port ends the command because the question
    // stayed unanswered.
    const TransactionResult r = c.session.ReadSettings(address, c.options.wait);
    std::string answered;
    switch (r.outcome) {
    case TransactionResult::Timeout:
        return -1;
    case TransactionResult::Stopped:
    case TransactionResult::PortLost:
        return c.ReportFailure(r);
    case TransactionResult::Exception:
        answered = "a device that refused a settings read with exception " + std::to_string(r.exceptionCode);
        break;
    case TransactionResult::Ok:
        answered = "a device with firmware " + FormatVersion(std::get<DeviceSettings>(*r.decoded).version);
        break;
    }
    c.Error("address " + std::to_string(address) + " already answers (" + answered
            + "): the write would put two devices on one address; nothing written (--force writes anyway)");
    return kExitUsage;
}

// Runs in a fixed order: convert the options, open the port, read what was not given, merge,
// check, probe the new address, write. Every return before WriteSettings leaves the device
// unchanged.
int RunWrite(LiveContext& c)
{
    const LiveOptions& o = c.options;
    // Every text is converted before the port is touched.
    const std::uint8_t address = Addresses(c.inv.args, Allowed::Devices, false).front();
    const WriteFields fields = WriteFieldsFrom(c.inv.args);
    const bool verify = c.inv.args.Has("--verify");
    // --settle is only used by the verify step, so giving it alone is an error rather than
    // silently ignored.
    if (c.inv.args.Has("--settle") && !verify)
        throw UsageError("--settle goes with --verify");
    const int settleMs = SettleOption(c.inv.args);
    const bool force = c.inv.args.Has("--force");
    if (!c.Open())
        return c.NotOpenStatus();

    DeviceSettings settings;
    if (!fields.Complete()) {
        // A failed read ends the command, because the fields not given would have no value to keep
        // and the write sends all five.
        const TransactionResult current = c.session.ReadSettings(address, o.wait);
        if (current.outcome != TransactionResult::Ok)
            return c.ReportFailure(current);
        settings = std::get<DeviceSettings>(*current.decoded);
    }
    // Given fields win over those read: with only "--temp-cal 1.5", the temperature calibration
    // becomes 15 and the other four go back as they were read.
    settings.address = fields.address.value_or(settings.address);
    settings.baudIndex = fields.baudIndex.value_or(settings.baudIndex);
    settings.parityIndex = fields.parityIndex.value_or(settings.parityIndex);
    settings.temperatureCalibration = fields.temperatureCalibration.value_or(settings.temperatureCalibration);
    settings.humidityCalibration = fields.humidityCalibration.value_or(settings.humidityCalibration);
    // The line must be able to follow the new settings before anything is written.
    if (verify)
        CheckFollowable(settings);
    // A raw or Modbus TCP server keeps its own line: the verify would lose the device.
    if (const PortAddress port = ParsePortAddress(o.line.port); verify && !port.CanSetLine() && !force
        && (BaudRateOf(settings.baudIndex) != o.line.baudRate
            || settings.parityIndex != IndexOf(o.line.parity))) {
        // Reached only with --verify, without --force, and when the rate or parity would change.
        // On a fixed line at 9600, for example, index 4 (19200) stops here, while a change of
        // calibration alone goes on.
        c.Error(port.Text() + ": the server fixes the line and will not follow the device to "
                + std::to_string(BaudRateOf(settings.baudIndex)) + " " + ParityLetterOf(settings.parityIndex)
                + "; nothing written (use rfc2217://, or --force to write anyway)");
        return kExitUsage;
    }
    // A new address equal to the current one is not probed: the device itself would answer and the
    // write would be refused.
    if (fields.address && *fields.address != address && !force) {
        if (const int refused = RefuseTakenAddress(c, static_cast<std::uint8_t>(*fields.address)); refused >= 0)
            return refused;
    }
    // The request still goes to the old address; the new one travels inside the settings.
    const TransactionResult r = c.session.WriteSettings(address, settings, o.wait);
    // Once the request has gone out, a stop cannot tell whether the device took it, so the user is
    // told what it may now hold. A stop before that falls through to the ordinary failure report.
    if (r.outcome == TransactionResult::Stopped && c.session.WriteSent())
        return StoppedAfterWrite(c, settings, false);
    if (r.outcome != TransactionResult::Ok)
        return c.ReportFailure(r);
    // The old line and address go along so that a failed verify can say what the write moved the
    // device from.
    if (verify)
        return VerifyWrite(c, o.line, address, settings, settleMs);
    // What the device now holds, in the form a settings read shows it (the registers travel as
    // 16 bits; a value read first may be outside the lists).
    DeviceSettings shown = settings;
    // Values from 0 to 65535 pass unchanged; a negative one would show as its 16-bit form, -1 as
    // 65535.
    shown.address = static_cast<std::uint16_t>(settings.address);
    shown.baudIndex = static_cast<std::uint16_t>(settings.baudIndex);
    shown.parityIndex = static_cast<std::uint16_t>(settings.parityIndex);
    c.inv.out.Write(c.Render(SettingsFields(shown, false)));
    return kExitOk;
}

} // namespace

// Shared by RunWrite, where no acknowledgement came, and VerifyWrite, where one did. It only
// reports, and returns the stop status so that the exit code never reads as success.
int StoppedAfterWrite(const LiveContext& c, const DeviceSettings& written, bool acknowledged)
{
    LineSettings line = c.options.line;
    // An index outside the list names no rate, so the message keeps the rate of the current line;
    // parity below is treated the same way.
    if (written.baudIndex >= 0 && written.baudIndex < static_cast<int>(kBaudList.size()))
        line.baudRate = BaudRateOf(written.baudIndex);
    if (const std::optional<Parity> p = ParityOfIndex(written.parityIndex))
        line.parity = *p;
    const Record calibrations = SettingsFields(written, false);
    // The calibrations are picked by position, so SettingsFields must keep temperature and
    // humidity calibration as its fourth and fifth fields.
    c.Error(std::string("stopped after the write was sent") + (acknowledged ? " and acknowledged" : "")
            + ": the device may now hold " + Where(static_cast<std::uint8_t>(written.address), line) + ", "
            + calibrations[3].key + " " + calibrations[3].value + ", " + calibrations[4].key + " "
            + calibrations[4].value);
    return c.StoppedStatus();
}

Command WriteCommand()
{
    Command c;
    c.name = "write";
    c.synopsis = "--port PORT [--address A] [--new-address N] [--baud-index N] [--parity-index N]\n"
                 "      [--temp-cal X] [--hum-cal X] [--verify [--settle MS]] [--force] [LINE OPTIONS]";
    c.summary = "Write the settings. Fields not given are taken from a read of the settings made first.\n"
                "A new address is asked first, and the write refused (exit 2) if a device answers there.";
    // The index ranges in these texts are written out by hand, while WriteFieldsFrom takes its
    // limits from the lists; a longer list needs new text here too.
    c.options = {
        AddressOption(false),
        {"--new-address", true, "N", "the device's new address, 1..247"},
        {"--baud-index", true, "N", "baud rate index: 0..4 of 1200 2400 4800 9600 19200"},
        {"--parity-index", true, "N", "parity index: 0..2 of N O E"},
        {"--temp-cal", true, "X", "temperature calibration, -3276.8..3276.7, '.' as separator"},
        {"--hum-cal", true, "X", "humidity calibration, -3276.8..3276.7, '.' as separator"},
        {"--verify", false, "", "follow the device to its new settings, read back and compare"},
        {"--settle", true, "MS", "with --verify: the device's restart time (default 200)"},
        {"--force", false, "", "write a new address even where a device already answers"},
    };
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunWrite); };
    return c;
}

} // namespace movara::cli
