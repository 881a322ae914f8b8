#pragma once

// The text that names a line: a serial device, or a serial server across the network. The
// same text is typed after --port, into the window's port box, and shown in every message.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace movara {

enum class PortScheme {
    Serial,  // a device path or COM name
    Tcp,     // tcp://HOST:PORT, raw RTU frames over TCP; the server fixes the line
    Rfc2217, // rfc2217://HOST:PORT, Telnet COM Port Control: the line is set at the far end
    Mbtcp,   // mbtcp://HOST[:PORT], Modbus TCP to a gateway; the gateway fixes the line
};

struct PortAddress {
    PortScheme scheme = PortScheme::Serial;
    std::string device; // Serial: as typed
    std::string host;   // network: a name or an address, an IPv6 literal without brackets
    std::uint16_t port = 0;

    // Whether the rate and parity chosen here reach the wire.
    bool CanSetLine() const { return scheme == PortScheme::Serial || scheme == PortScheme::Rfc2217; }
    bool IsNetwork() const { return scheme != PortScheme::Serial; }
    // The form shown in messages: the device, or scheme://HOST:PORT with an IPv6 host in
    // brackets and the port always written.
    std::string Text() const;
};

// What was wrong with the text, in one line that quotes it.
class PortSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Accepts a device path or COM name, tcp://HOST:PORT, rfc2217://HOST:PORT and
// mbtcp://HOST[:PORT] (502 when left out). HOST is a name, an IPv4 address or an IPv6 literal
// in brackets ([::1], [fe80::1%eth0]); the scheme may be in any case. Nothing is looked up.
PortAddress ParsePortAddress(std::string_view text);

// Where a server listens: tcp:[HOST:]PORT or mbtcp:[HOST:]PORT (HOST 127.0.0.1 when left out,
// PORT 0 for any free one), with HOST as above.
struct ListenAddress {
    PortScheme scheme = PortScheme::Tcp; // Tcp or Mbtcp
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};
ListenAddress ParseListenAddress(std::string_view text);

// HOST:PORT as a client writes it, with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, std::uint16_t port);

} // namespace movara
