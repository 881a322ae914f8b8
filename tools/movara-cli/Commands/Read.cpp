// read: one request to each address asked, the awaited reply's values.

#include "Commands.h"

#include "Live.h"

namespace movara::cli {
namespace {

int RunRead(LiveContext& c)
{
    const std::vector<std::uint8_t> addresses = Addresses(c.inv.args, Allowed::Devices | Allowed::Find, true);
    if (!c.Open())
        return c.NotOpenStatus();
    return AskEach(c, addresses, &Session::ReadData, true);
}

} // namespace

Command ReadCommand()
{
    Command c;
    c.name = "read";
    c.synopsis = "--port PORT [--address LIST] [LINE OPTIONS]";
    c.options = {AddressOption(true)};
    c.summary = "Read the temperature and humidity.";
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunRead); };
    return c;
}

} // namespace movara::cli
