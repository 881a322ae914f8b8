#pragma once

// rfc2217://HOST:PORT: raw RTU frames inside Telnet, with the line's rate, data bits, parity
// and stop bits set at the far end by COM Port Control. The open ends once the server has
// answered all four settings as asked, so the first request goes out on the line it expects.

#include "TcpLine.h"

#include "Telnet.h"

namespace movara::line {

class Rfc2217Line final : public TcpLine {
public:
    explicit Rfc2217Line(PortAddress address);

    bool SetsLine() const override { return true; }

    // Another rate or parity on the open line, waiting for the server's answer (until the
    // deadline). False, with the reason in *why, when the server does not answer in time or
    // sets something else; the line then counts as lost, with that reason.
    bool ChangeLine(const LineSettings& settings, Clock::time_point deadline, std::string* why = nullptr);

protected:
    void Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override;
    void Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                  std::vector<std::uint8_t>& reply) override;
    Progress AfterConnect(const LineSettings& settings) override;
    std::string WaitingFor() const override;
    void BeforeOpen() override;

private:
    // kOpen once the server's answers match `asked`; kFailed (with the reason) when they do
    // not or it refused the option.
    Progress Answered(std::string* why);

    TelnetClient telnet{true};
    ComPortLine asked;
    bool openingSent = false;
    bool lineSent = false; // SetLine forgets earlier answers: sent once while waiting
    std::vector<std::uint8_t> early; // data that came during the opening: dropped
};

} // namespace movara::line
