// scan: find a transmitter whose line settings (and, on a bus, addresses) are unknown. Each
// attempt waits only as long as its rate needs, so a full sweep takes seconds, not minutes.

#include "Commission.h"

#include "Commands.h"
#include "PortAddress.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace movara::cli {
namespace {

constexpr char kSeveralDevices[] = "several devices answer: use --address 1-247";

class Scanner {
public:
    Scanner(LiveContext& c, const ScanOptions& o) : c(c), o(o)
    {
        for (const LineSetting& s : o.settings)
            left += SettingCost(s);
    }

    int Run()
    {
        for (const LineSetting& s : o.settings) {
            if (!Use(s)) {
                ClearProgress();
                return Finish(c.ReportLost(c.session.LostReason()));
            }
            const bool go = o.addresses.empty() ? Find(s) : AskEach(s);
            ++settingsDone;
            if (c.session.StopRequested())
                return Finish(c.StoppedStatus());
            if (lost)
                return Finish(kExitTimeout);
            if (!go)
                break;
        }
        return Finish(found > 0 ? kExitOk : kExitTimeout);
    }

private:
    // What the whole of one setting costs at most, for the time left on the progress line.
    int SettingCost(const LineSetting& s) const
    {
        const int baud = BaudRateOf(s.baudIndex);
        if (o.addresses.empty())
            return AttemptWaitMs(baud, kRequestBytes, kFindReplyBytes, o.turnaroundMs);
        return static_cast<int>(o.addresses.size())
               * AttemptWaitMs(baud, kRequestBytes, kSettingsReplyBytes, o.turnaroundMs);
    }

    bool Use(const LineSetting& s)
    {
        c.session.ChangeLine(BaudRateOf(s.baudIndex), ParityOfIndex(s.parityIndex).value());
        return c.session.IsOpen();
    }

    // Address 255: every device answers, so a single clean reply names the one device there.
    bool Find(const LineSetting& s)
    {
        const int baud = BaudRateOf(s.baudIndex);
        ShowProgress(s, "");
        const TransactionResult r = c.session.FindAnyAddress({SettingCost(s), 0});
        left -= SettingCost(s);
        if (!Check(r))
            return false;
        if (r.outcome == TransactionResult::Exception) {
            ClearProgress();
            c.Error(("at " + Describe(s) + " a device refused the find request: exception "
                             + std::to_string(r.exceptionCode)));
            return true;
        }
        if (r.outcome != TransactionResult::Ok) {
            // Bytes that made no reply are what colliding answers look like on a shared line.
            if (r.bytesReceived > 0) {
                Collision(s);
                return o.all;
            }
            return true;
        }
        const std::uint16_t address = std::get<FoundAddress>(*r.decoded).address;
        if (!IsAllowed(address, Allowed::Devices)) {
            Collision(s);
            return o.all;
        }
        const TransactionResult settings = c.session.ReadSettings(
            static_cast<std::uint8_t>(address), {AttemptWaitMs(baud, kRequestBytes, kSettingsReplyBytes, o.turnaroundMs), 0});
        if (!Check(settings))
            return false;
        if (settings.outcome == TransactionResult::Ok) {
            Report(s, std::get<DeviceSettings>(*settings.decoded));
            return o.all;
        }
        ClearProgress();
        c.Error(("at " + Describe(s) + " address " + std::to_string(address)
                         + " answered address 255 but not a settings read"));
        return true;
    }

    // Every address in turn: the way to tell apart devices that all answer 255 at once.
    bool AskEach(const LineSetting& s)
    {
        const int wait = AttemptWaitMs(BaudRateOf(s.baudIndex), kRequestBytes, kSettingsReplyBytes, o.turnaroundMs);
        for (std::size_t i = 0; i < o.addresses.size(); ++i) {
            ShowProgress(s, ", address " + std::to_string(o.addresses[i]));
            const TransactionResult r = c.session.ReadSettings(o.addresses[i], {wait, 0});
            if (!Check(r))
                return false;
            if (r.outcome == TransactionResult::Ok)
                Report(s, std::get<DeviceSettings>(*r.decoded));
            else if (r.outcome == TransactionResult::Exception)
                ReportException(s, o.addresses[i], r.exceptionCode);
            left -= wait;
        }
        return true;
    }

    // False when the scan must end: stopped, or the port is gone.
    bool Check(const TransactionResult& r)
    {
        if (r.outcome == TransactionResult::Stopped)
            return false;
        if (r.outcome == TransactionResult::PortLost) {
            ClearProgress();
            c.ReportLost(r.lostReason);
            lost = true;
            return false;
        }
        return true;
    }

    Record Where(const LineSetting& s) const
    {
        return {{"port", c.options.line.port, true},
                {"baud", kBaudList[static_cast<std::size_t>(s.baudIndex)]},
                {"parity", kParityList[static_cast<std::size_t>(s.parityIndex)], true}};
    }

    void Report(const LineSetting& s, const DeviceSettings& settings)
    {
        // The device states its own line. Where that is not the one the sweep set, the port's
        // settings never reached the wire (a virtual COM port, some adapters, a pseudo-terminal
        // that keeps no even parity): the device answers at every setting, so it is reported
        // once, at its own.
        LineSetting at = s;
        const LineSetting own{settings.baudIndex, settings.parityIndex};
        const bool known = own.baudIndex >= 0 && own.baudIndex < kBaudRateCount && own.parityIndex >= 0
                           && own.parityIndex < kParityCount;
        if (known && !(own == s)) {
            if (!warned) {
                ClearProgress();
                c.Error("warning: the port's settings do not reach the wire (a virtual COM port, some adapters): at "
                        + Describe(s) + " a device answered that is set to " + Describe(own)
                        + "; each device is reported at its own settings");
                warned = true;
            }
            at = own;
        }
        const auto device = std::make_pair(settings.address, at.baudIndex * kParityCount + at.parityIndex);
        if (std::find(reported.begin(), reported.end(), device) != reported.end())
            return;
        reported.push_back(device);
        Record record = Where(at);
        for (Field& f : SettingsFields(settings, true))
            record.push_back(std::move(f));
        Print(record);
    }

    void ReportException(const LineSetting& s, std::uint8_t address, std::uint8_t code)
    {
        Record record = Where(s);
        record.push_back({"address", std::to_string(address)});
        record.push_back({"exception", std::to_string(code)});
        Print(record);
    }

    void Print(const Record& record)
    {
        ClearProgress();
        if (c.options.json) {
            c.Out(RenderJson(record));
        } else {
            c.Out((found > 0 ? "\n" : "") + RenderLines(record));
        }
        ++found;
    }

    void Collision(const LineSetting& s)
    {
        collided = true;
        ClearProgress();
        c.Error((std::string(kSeveralDevices) + " --baud " + kBaudList[static_cast<std::size_t>(s.baudIndex)]
                         + " --parity " + ParityLetterOf(s.parityIndex)));
    }

    void ShowProgress(const LineSetting& s, const std::string& detail)
    {
        if (!c.progress)
            return;
        c.Err("\r\033[K" + Describe(s) + detail + " (" + std::to_string(settingsDone + 1) + " of "
               + std::to_string(o.settings.size()) + "), " + std::to_string(found) + " found, "
               + FormatSeconds(left) + " left");
        progressShown = true;
    }

    void ClearProgress()
    {
        if (progressShown)
            c.Err("\r\033[K");
        progressShown = false;
    }

    int Finish(int status)
    {
        ClearProgress();
        if (status == kExitTimeout && found == 0 && !lost && !collided)
            c.Error(("no device found at " + std::to_string(o.settings.size()) + " line setting"
                             + (o.settings.size() == 1 ? "" : "s")));
        return status;
    }

    LiveContext& c;
    const ScanOptions& o;
    std::int64_t left = 0; // ms of attempts still to make
    std::size_t settingsDone = 0;
    int found = 0;
    bool lost = false;
    bool collided = false; // the hint already says why nothing was found
    bool progressShown = false;
    bool warned = false; // that the port's settings do not reach the wire
    std::vector<std::pair<std::int32_t, int>> reported; // address and setting of each device
};

} // namespace

int RunScan(LiveContext& c, const ScanOptions& o)
{
    Scanner scanner(c, o);
    return scanner.Run();
}

namespace {

int RunScanCommand(LiveContext& c)
{
    const ScanOptions o = ScanOptionsFrom(c.inv.args);
    // Over raw TCP or Modbus TCP the server fixes the line: every setting of a sweep would be
    // the same one, and a device would be reported at each.
    if (const PortAddress port = ParsePortAddress(c.options.line.port); o.settings.size() > 1 && !port.CanSetLine())
        throw UsageError(port.Text() + ": the server fixes the line, so a sweep over line settings cannot "
                         "reach the wire; use rfc2217:// to set the line at the far end, or scan addresses "
                         "at the server's settings (--baud RATE --parity P)");
    // The first open tells a port that cannot be used from a device that is not there.
    LineSettings first = c.options.line;
    first.baudRate = BaudRateOf(o.settings.front().baudIndex);
    first.parity = ParityOfIndex(o.settings.front().parityIndex).value();
    if (!c.Open(first))
        return c.NotOpenStatus();
    return RunScan(c, o);
}

} // namespace

Command ScanCommand()
{
    Command c;
    c.name = "scan";
    c.synopsis = "--port PORT [--baud LIST|all] [--parity LIST|all] [--address LIST|find] [--all]\n"
                 "      [--turnaround MS] [--json] [-v]";
    c.summary = "Find a device whose line settings are unknown: try each rate and parity, most likely\n"
                "first, each only as long as its rate needs. Stops at the first device unless --all;\n"
                "with --address LIST asks each address in turn (several devices on one line).";
    c.options = {
        PortOption(),
        {"--baud", true, "LIST", "rates to try, e.g. 9600,19200 (default all)"},
        {"--parity", true, "LIST", "parities to try, e.g. N,E (default all)"},
        {"--address", true, "LIST", "addresses to ask, e.g. 1-247 (default find: ask 255)"},
        {"--all", false, "", "go on after the first device"},
        {"--turnaround", true, "MS", "time the device may take to answer (default 100)"},
        {"--json", false, "", "print one JSON object a line per device"},
        {"-v", false, "", "log the traffic (TX:/RX: lines) on stderr"},
    };
    c.run = [](const Invocation& inv) { return RunLiveOnPort(inv, RunScanCommand); };
    return c;
}

} // namespace movara::cli
