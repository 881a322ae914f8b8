// settings: one request, the awaited reply's values.

#include "Commands.h"

#include "Live.h"

namespace movara::cli {
namespace {

int RunSettings(LiveContext& c)
{
    const LiveOptions& o = c.options;
    if (!c.Open())
        return kExitPort;
    const TransactionResult r = c.session.ReadSettings(o.address, o.timeoutMs, o.retries);
    if (r.outcome != TransactionResult::Ok)
        return c.ReportFailure(r);
    c.inv.out.Write(c.Render(DecodedFields(*r.decoded)));
    return kExitOk;
}

} // namespace

Command SettingsCommand()
{
    Command c;
    c.name = "settings";
    c.synopsis = "--port PORT [LINE OPTIONS]";
    c.summary = "Read the address, baud and parity indexes, calibrations and firmware version.";
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunSettings); };
    return c;
}

} // namespace movara::cli
