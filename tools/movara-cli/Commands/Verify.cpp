// write --verify: after the acknowledgement the device runs at its new address, rate and parity;
// follow it there and read back what it stored.

#include "Commission.h"

#include "Commands.h"
#include "Live.h"

#include <csignal>
#include <unistd.h>

namespace movara::cli {
namespace {

std::string Where(std::uint8_t address, const LineSettings& line)
{
    return "address " + std::to_string(address) + ", " + std::to_string(line.baudRate) + " " + LetterOf(line.parity)
           + " 8 1";
}

} // namespace

CommissionIo IoFor(LiveContext& c)
{
    return {c.session, [&c](const std::string& t) { c.inv.out.Write(t); },
            [&c](const std::string& t) { c.inv.err.Write(t); }, c.options.json,
            // The traffic log of -v has stderr to itself.
            isatty(STDERR_FILENO) != 0 && !c.options.verbose};
}

int StoppedStatus(const Session& session)
{
    return session.StopSignal() == SIGTERM ? kExitTerminated : kExitInterrupted;
}

int PauseOrStatus(CommissionIo& io, int ms)
{
    if (io.session.Pause(ms))
        return -1;
    if (io.session.StopRequested())
        return StoppedStatus(io.session);
    io.err(ErrorLine("lost the port: " + io.session.LostReason().toStdString()));
    return kExitTimeout;
}

void CheckFollowable(const DeviceSettings& written)
{
    if (written.address < 1 || written.address > 247)
        throw UsageError("the line cannot follow the device to address " + std::to_string(written.address) + " (1..247)");
    if (written.baudIndex < 0 || written.baudIndex >= static_cast<int>(kBaudList.size()))
        throw UsageError("the line cannot follow the device to baud index " + std::to_string(written.baudIndex) + " (0..4)");
    if (written.parityIndex < 0 || written.parityIndex >= static_cast<int>(kParityList.size()))
        throw UsageError("the line cannot follow the device to parity index " + std::to_string(written.parityIndex) + " (0..2)");
}

int VerifyWrite(CommissionIo& io, const LineSettings& oldLine, std::uint8_t oldAddress,
                const DeviceSettings& written, int settleMs, const Wait& wait)
{
    LineSettings line = oldLine;
    line.baudRate = BaudRateOf(written.baudIndex);
    line.parity = ParityOf(written.parityIndex);
    const auto address = static_cast<std::uint8_t>(written.address);

    io.session.ChangeLine(line.baudRate, line.parity);
    // The device takes a moment to restart its line after the acknowledgement.
    if (const int status = PauseOrStatus(io, settleMs); status >= 0)
        return status;
    const TransactionResult r = io.session.ReadSettings(address, wait);
    switch (r.outcome) {
    case TransactionResult::Ok:
        break;
    case TransactionResult::Stopped:
        return StoppedStatus(io.session);
    case TransactionResult::Exception:
        io.out(io.json ? RenderJson({{"exception", std::to_string(r.exceptionCode)}})
                       : RenderLines({{"exception", std::to_string(r.exceptionCode)}}));
        return kExitException;
    case TransactionResult::PortLost:
        io.err(ErrorLine("lost the port: " + r.lostReason.toStdString()));
        return kExitTimeout;
    case TransactionResult::Timeout:
        io.err(ErrorLine("no valid reply at the new settings (" + Where(address, line) + ") within "
                         + std::to_string(wait.timeoutMs) + " ms"
                         + (wait.retries > 0 ? " (" + std::to_string(wait.retries + 1) + " attempts)" : std::string())
                         + "; the old settings (" + Where(oldAddress, oldLine)
                         + ") are no longer valid"));
        return kExitTimeout;
    }
    const DeviceSettings& read = std::get<DeviceSettings>(*r.decoded);
    const Record shown = SettingsFields(read, true);
    io.out(io.json ? RenderJson(shown) : RenderLines(shown));
    const std::vector<std::string> differences = WrittenVersusRead(written, read);
    for (const std::string& difference : differences)
        io.err(ErrorLine(difference));
    return differences.empty() ? kExitOk : kExitMismatch;
}

} // namespace movara::cli
