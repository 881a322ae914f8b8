// read: one request, the awaited reply's values.

#include "Commands.h"

#include "Live.h"

namespace movara::cli {
namespace {

int RunRead(LiveContext& c)
{
    const LiveOptions& o = c.options;
    if (!c.Open())
        return kExitPort;
    const TransactionResult r = c.session.ReadData(o.address, o.timeoutMs, o.retries);
    if (r.outcome != TransactionResult::Ok)
        return c.ReportFailure(r);
    c.inv.out.Write(c.Render(DecodedFields(*r.decoded)));
    return kExitOk;
}

} // namespace

Command ReadCommand()
{
    Command c;
    c.name = "read";
    c.synopsis = "--port PORT [LINE OPTIONS]";
    c.summary = "Read the temperature and humidity.";
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunRead); };
    return c;
}

} // namespace movara::cli
