/*
 * Converts both directions through one shared framing object: requests are wrapped and appended to
 * out, arriving bytes go to data, and reply stays untouched.
 */
#include "MbtcpLine.h"

namespace movara::line {

void MbtcpLine::Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    const std::vector<std::uint8_t> adu = framing.Wrap(bytes.data(), bytes.size());
    out.insert(out.end(), adu.begin(), adu.end());
}

void MbtcpLine::Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                         std::vector<std::uint8_t>&)
{
    framing.Accept(bytes.data(), bytes.size(), data);
}

} // namespace movara::line
