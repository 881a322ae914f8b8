#pragma once

// mbtcp://HOST[:PORT]: Modbus TCP to a gateway. Requests are written as RTU frames and go out
// as ADUs (unit id = address, no checksum); replies come back as RTU frames with a checksum of
// our own, so the awaited-reply logic above is the serial line's. The gateway fixes the line.

#include "TcpLine.h"

#include "Mbap.h"

namespace movara::line {

class MbtcpLine final : public TcpLine {
public:
    explicit MbtcpLine(PortAddress address) : TcpLine(std::move(address)) {}

    // Replies dropped for another transaction id (stale or foreign), and runs of bytes that
    // held no Modbus TCP header.
    std::uint64_t Rejected() const { return framing.Rejected(); }

protected:
    void Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override;
    void Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                  std::vector<std::uint8_t>& reply) override;

private:
    MbapFraming framing;
};

} // namespace movara::line
