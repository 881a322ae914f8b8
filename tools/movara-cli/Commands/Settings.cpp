// settings: one request to each address asked, the awaited reply's values.

#include "Commands.h"

#include "Live.h"

namespace movara::cli {
namespace {

int RunSettings(LiveContext& c)
{
    // The address list is converted before Open, so a bad one is refused without touching the
    // port.
    const std::vector<std::uint8_t> addresses = Addresses(c.inv.args, Allowed::Devices | Allowed::Find, true);
    if (!c.Open())
        return c.NotOpenStatus();
    // The member pointer picks the request that goes to each address; the read command hands
    // ReadData to the same helper.
    return AskEach(c, addresses, &Session::ReadSettings);
}

} // namespace

Command SettingsCommand()
{
    Command c;
    c.name = "settings";
    c.synopsis = "--port PORT [--address LIST] [LINE OPTIONS]";
    c.options = {AddressOption(true)};
    c.summary = "Read the address, baud and parity indexes, calibrations and firmware version.";
    c.shared = &LineOptionGroup();
    c.run = [](const Invocation& inv) { return RunLive(inv, RunSettings); };
    return c;
}

} // namespace movara::cli
