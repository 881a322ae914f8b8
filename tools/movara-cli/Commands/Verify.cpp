// write --verify: after the acknowledgement the device runs at its new address, rate and parity;
// follow it there and read back what it stored.

#include "Commission.h"

namespace movara::cli {

int VerifyWrite(LiveContext& c, const LineSettings& oldLine, std::uint8_t oldAddress, const DeviceSettings& written,
                int settleMs)
{
    LineSettings line = oldLine;
    line.baudRate = BaudRateOf(written.baudIndex);
    line.parity = ParityOfIndex(written.parityIndex).value();
    const auto address = static_cast<std::uint8_t>(written.address);

    c.session.ChangeLine(line.baudRate, line.parity);
    // The device takes a moment to restart its line after the acknowledgement.
    if (const int status = c.PauseOrStatus(settleMs); status >= 0)
        return status == kExitInterrupted || status == kExitTerminated ? StoppedAfterWrite(c, written, true) : status;
    const TransactionResult r = c.session.ReadSettings(address, c.options.wait);
    if (r.outcome == TransactionResult::Stopped)
        return StoppedAfterWrite(c, written, true);
    if (r.outcome != TransactionResult::Ok) {
        // Where the device was is worth naming only when the write moved it.
        const bool moved = address != oldAddress || line.baudRate != oldLine.baudRate
                           || line.parity != oldLine.parity;
        Asked asked;
        asked.where = moved ? " at the new settings (" + Where(address, line) + ")"
                            : " after the write (" + Where(address, line) + ")";
        if (moved)
            asked.afterTimeout = "; the old settings (" + Where(oldAddress, oldLine) + ") are no longer valid";
        return c.ReportFailure(r, asked);
    }
    const DeviceSettings& read = std::get<DeviceSettings>(*r.decoded);
    c.Out(c.Render(SettingsFields(read, true)));
    const std::vector<std::string> differences = WrittenVersusRead(written, read);
    for (const std::string& difference : differences)
        c.Error(difference);
    return differences.empty() ? kExitOk : kExitMismatch;
}

} // namespace movara::cli
