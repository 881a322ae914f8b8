// find: one request, the awaited reply's values.

#include "Commands.h"

#include "Live.h"

namespace movara::cli {
namespace {

// Opens the port, makes one find transaction within the configured wait and prints the decoded
// reply; a port that does not open or a failed transaction becomes the exit status through the
// context.
int RunFind(LiveContext& c)
{
    const LiveOptions& o = c.options;
    if (!c.Open())
        return c.NotOpenStatus();
    const TransactionResult r = c.session.FindAddress(o.wait);
    if (r.outcome != TransactionResult::Ok)
        return c.ReportFailure(r);
    // Decoded values are dereferenced here, which relies on the Ok outcome checked above.
    c.inv.out.Write(c.Render(DecodedFields(*r.decoded)));
    return kExitOk;
}

} // namespace

Command FindCommand()
{
    Command c;
    c.name = "find";
    c.synopsis = "--port PORT [LINE OPTIONS]";
    c.summary = "Ask address 255 for the address of the one device on the line.";
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunFind); };
    return c;
}

} // namespace movara::cli
