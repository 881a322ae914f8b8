#pragma once

// The Telnet client a serial server expects in front of its line (ser2net's telnet accepter):
// binary data with 0xFF doubled both ways, option negotiation, and Telnet COM Port Control
// (RFC 2217) to set the line's rate, data bits, parity and stop bits at the far end.
// Modbus RTU frames carry 0xFF often (the find request goes to address 255, a calibration of
// -0.1 is FF FF), so every byte in and out passes through here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace movara {

namespace telnet {
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPortOption = 44;

// COM-PORT-OPTION commands from client to server; the server answers with the same + 100.
constexpr std::uint8_t kSetBaudrate = 1;
constexpr std::uint8_t kSetDatasize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopsize = 4;
constexpr std::uint8_t kServerOffset = 100;
} // namespace telnet

// A serial line as COM Port Control states it. Parity is 'N', 'O', 'E', 'M' or 'S';
// stopBits is 1 or 2 (a server's 1.5 reads back as 0, which matches nothing asked for).
struct ComPortLine {
    std::uint32_t baud = 9600;
    std::uint8_t dataBits = 8;
    char parity = 'N';
    std::uint8_t stopBits = 1;
    bool operator==(const ComPortLine&) const = default;
};

// Appends the bytes as Telnet carries data: each 0xFF doubled.
void AppendTelnetData(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t count);

// One Telnet connection's state, seen from the client. Feed it every received byte, in
// whatever pieces they come; it hands back the data and whatever must be said in return.
// BINARY is asked for both ways, so no CR/NUL translation applies to the data.
class TelnetClient {
public:
    // With comPortControl the client offers COM-PORT-OPTION and can set the line; without, it
    // is plain Telnet and refuses the option if the server asks.
    explicit TelnetClient(bool comPortControl);

    // What the client says first: WILL COM-PORT-OPTION (with port control), WILL and DO
    // BINARY, WILL and DO SUPPRESS-GO-AHEAD; an option already agreed on is not asked again.
    std::vector<std::uint8_t> Opening();

    // The four subnegotiations that set the line at the far end (rate, data size, parity,
    // stop size), with 0xFF in their values doubled. Forgets the answers to earlier ones.
    std::vector<std::uint8_t> SetLine(const ComPortLine& line);

    // Appends the data received to `data` and any answer owed to the server (to its option
    // requests) to `reply`, which the caller sends.
    void Accept(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                std::vector<std::uint8_t>& reply);

    // The line as the server's answers state it, once it has answered all four settings
    // since the last SetLine.
    std::optional<ComPortLine> ServerLine() const;

    // The server said DO COM-PORT-OPTION (it will take line settings), or DONT (it will not).
    bool ComPortAgreed() const { return us_[telnet::kComPortOption] == Yes; }
    bool ComPortRefused() const { return comPortRefused_; }

private:
    enum OptionState : std::uint8_t { No, Yes, WantYes };
    enum State : std::uint8_t { Data, Iac, Option, Sub, SubIac };

    bool WantUs(std::uint8_t option) const;
    bool WantHim(std::uint8_t option) const;
    void Negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void AfterIac(std::uint8_t byte, std::vector<std::uint8_t>& data);
    void EndSubnegotiation();

    bool comPortControl_;
    bool comPortRefused_ = false;
    std::array<OptionState, 256> us_{};  // options we perform (WILL)
    std::array<OptionState, 256> him_{}; // options the server performs
    State state_ = Data;
    std::uint8_t command_ = 0;
    std::vector<std::uint8_t> sub_;
    // The server's answers since the last SetLine, one per setting.
    std::optional<std::uint32_t> baud_;
    std::optional<std::uint8_t> dataBits_;
    std::optional<char> parity_;
    std::optional<std::uint8_t> stopBits_;
};

} // namespace movara
