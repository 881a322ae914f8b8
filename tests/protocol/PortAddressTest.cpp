/*
 * Checks the two notations for naming a line: one for the port to open and one for the address a
 * server listens on. ParsePortAddress takes a device path or name, or a scheme with "://", and its
 * result can be written out again with Text(). ParseListenAddress takes a shorter form with a
 * single colon, in which the host may be left out. Both throw PortSyntaxError for text they
 * refuse, and for ports the whole message is compared, as it has to tell the user what to write
 * instead.
 */
#include "PortAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace movara {
namespace {

struct PortCase {
    const char* name;
    const char* text;
    PortScheme scheme;
    // For a serial line this is compared with the device, and the port column is not looked at.
    const char* host; // or the device
    std::uint16_t port;
    // The normal form: scheme in small letters, port written out and IPv6 addresses in brackets.
    const char* shown;
};

class PortSyntax : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortSyntax, NamesTheLine)
{
    const auto& c = GetParam();
    const PortAddress address = ParsePortAddress(c.text);
    EXPECT_EQ(address.scheme, c.scheme);
    // A device and a host are kept in separate fields, so the scheme has to be known before either
    // is compared.
    if (c.scheme == PortScheme::Serial) {
        EXPECT_EQ(address.device, c.host);
    } else {
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_EQ(address.Text(), c.shown);
    // What is shown is read back as the same line.
    const PortAddress again = ParsePortAddress(address.Text());
    // Comparing the texts is enough to show that the normal form is stable: writing, reading and
    // writing again must change nothing, including a default port that was filled in the first
    // time.
    EXPECT_EQ(again.Text(), address.Text());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortSyntax,
    ::testing::Values(
        PortCase{"DevicePath", "/dev/ttyUSB0", PortScheme::Serial, "/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
        PortCase{"ById", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", PortScheme::Serial,
                 "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 0, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        PortCase{"ComName", "COM3", PortScheme::Serial, "COM3", 0, "COM3"},
        PortCase{"RelativePathWithColon", "./a:b", PortScheme::Serial, "./a:b", 0, "./a:b"},
        PortCase{"TcpIpv4", "tcp://192.168.1.20:4001", PortScheme::Tcp, "192.168.1.20", 4001, "tcp://192.168.1.20:4001"},
        PortCase{"TcpHostName", "tcp://gw-3.site.example:2000", PortScheme::Tcp, "gw-3.site.example", 2000,
                 "tcp://gw-3.site.example:2000"},
        PortCase{"SchemeInCapitals", "TCP://localhost:65535", PortScheme::Tcp, "localhost", 65535, "tcp://localhost:65535"},
        PortCase{"Rfc2217Ipv6Loopback", "rfc2217://[::1]:7000", PortScheme::Rfc2217, "::1", 7000, "rfc2217://[::1]:7000"},
        PortCase{"Rfc2217Ipv6WithZone", "rfc2217://[fe80::2%eth0]:7000", PortScheme::Rfc2217, "fe80::2%eth0", 7000,
                 "rfc2217://[fe80::2%eth0]:7000"},
        PortCase{"Ipv6WithIpv4Tail", "tcp://[::ffff:10.0.0.1]:1", PortScheme::Tcp, "::ffff:10.0.0.1", 1,
                 "tcp://[::ffff:10.0.0.1]:1"},
        PortCase{"MbtcpDefaultPort", "mbtcp://10.0.0.7", PortScheme::Mbtcp, "10.0.0.7", 502, "mbtcp://10.0.0.7:502"},
        PortCase{"MbtcpIpv6DefaultPort", "mbtcp://[2001:db8::5]", PortScheme::Mbtcp, "2001:db8::5", 502,
                 "mbtcp://[2001:db8::5]:502"},
        PortCase{"MbtcpOwnPort", "mbtcp://gateway:1502", PortScheme::Mbtcp, "gateway", 1502, "mbtcp://gateway:1502"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* text;
    // The complete text, including the quoted input, so that a message makes sense on its own.
    const char* message;
};

class BadPortSyntax : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadPortSyntax, IsRefusedInOneLineThatSaysWhy)
{
    try {
        ParsePortAddress(GetParam().text);
        // Ends the test when the text was accepted; otherwise a missing exception would go
        // unnoticed.
        FAIL() << "accepted";
    } catch (const PortSyntaxError& error) {
        // The conversion to std::string makes this a comparison of contents instead of pointers.
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// Port errors come in two kinds: "+80" and an empty port are not numbers, while 0 and 65536 are
// numbers out of range. 65536 has to be caught before it is stored, as it would become 0 in 16
// bits. Of the schemes with a host, mbtcp alone may go without a port, so the other two get a "no
// port" message naming the right form. An IPv6 address without brackets is refused because its
// colons cannot be told from the one before the port.
INSTANTIATE_TEST_SUITE_P(
    Ports, BadPortSyntax,
    ::testing::Values(
        BadCase{"Empty", "", "bad port \"\": empty"},
        BadCase{"UnknownScheme", "udp://h:1",
                "bad port \"udp://h:1\": unknown kind \"udp://\"; use a device, tcp://HOST:PORT, "
                "rfc2217://HOST:PORT or mbtcp://HOST[:PORT]"},
        BadCase{"SlashesForgotten", "tcp:10.0.0.1:4001", "bad port \"tcp:10.0.0.1:4001\": did you mean tcp://10.0.0.1:4001?"},
        BadCase{"TcpWithoutPort", "tcp://10.0.0.1", "bad port \"tcp://10.0.0.1\": no port; write tcp://HOST:PORT"},
        BadCase{"Rfc2217WithoutPort", "rfc2217://[::1]", "bad port \"rfc2217://[::1]\": no port; write rfc2217://HOST:PORT"},
        BadCase{"EmptyPort", "tcp://h:", "bad port \"tcp://h:\": the port must be a number, 1..65535"},
        BadCase{"PortZero", "tcp://h:0", "bad port \"tcp://h:0\": the port must be 1..65535"},
        BadCase{"PortTooLarge", "mbtcp://h:65536", "bad port \"mbtcp://h:65536\": the port must be 1..65535"},
        BadCase{"PortWithSign", "tcp://h:+80", "bad port \"tcp://h:+80\": the port must be a number, 1..65535"},
        BadCase{"NoHost", "tcp://:4001", "bad port \"tcp://:4001\": no host"},
        BadCase{"Ipv6WithoutBrackets", "tcp://::1:4001",
                "bad port \"tcp://::1:4001\": an IPv6 address goes in brackets, as in tcp://[::1]:4001"},
        BadCase{"UnclosedBracket", "tcp://[::1:4001", "bad port \"tcp://[::1:4001\": no ']' after the IPv6 address"},
        BadCase{"BracketedName", "tcp://[host]:1", "bad port \"tcp://[host]:1\": \"host\" is not an IPv6 address"},
        BadCase{"TextAfterBracket", "tcp://[::1]x:1", "bad port \"tcp://[::1]x:1\": only \":PORT\" may follow the address"},
        BadCase{"PathAfterPort", "tcp://h:1/x", "bad port \"tcp://h:1/x\": only HOST:PORT may follow \"tcp://\""},
        BadCase{"UserInfo", "mbtcp://user@h", "bad port \"mbtcp://user@h\": only HOST:PORT may follow \"mbtcp://\""},
        BadCase{"BlankInHost", "tcp://my host:1", "bad port \"tcp://my host:1\": \"my host\" is not a host name or address"},
        BadCase{"HostStartsWithDash", "tcp://-h:1", "bad port \"tcp://-h:1\": \"-h\" is not a host name or address"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListenCase {
    const char* name;
    const char* text;
    PortScheme scheme;
    const char* host;
    // May be 0 here, unlike in a port to open: a server that binds to port 0 is given a free one
    // by the system.
    std::uint16_t port;
};

class ListenSyntax : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenSyntax, NamesWhereToListen)
{
    const ListenAddress address = ParseListenAddress(GetParam().text);
    EXPECT_EQ(address.scheme, GetParam().scheme);
    EXPECT_EQ(address.host, GetParam().host);
    EXPECT_EQ(address.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Listen, ListenSyntax,
    ::testing::Values(ListenCase{"PortOnly", "tcp:5020", PortScheme::Tcp, "127.0.0.1", 5020},
                      ListenCase{"AnyFreePort", "mbtcp:0", PortScheme::Mbtcp, "127.0.0.1", 0},
                      ListenCase{"HostAndPort", "tcp:0.0.0.0:5020", PortScheme::Tcp, "0.0.0.0", 5020},
                      ListenCase{"Ipv6Loopback", "mbtcp:[::1]:1502", PortScheme::Mbtcp, "::1", 1502},
                      ListenCase{"HostName", "tcp:localhost:0", PortScheme::Tcp, "localhost", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenSyntax, RefusesWhatNoServerCanListenOn)
{
    // rfc2217 is valid for opening a port but not for listening. "tcp:host" has no port, and the
    // form with "//" belongs to ParsePortAddress. "tcp:::1:5020" lacks the brackets around its
    // IPv6 address.
    for (const char* text : {"", "5020", "rfc2217:5020", "udp:5020", "tcp:", "tcp:host", "tcp:host:70000",
                             "tcp://127.0.0.1:5020", "tcp:::1:5020"}) {
        // EXPECT lets the loop go on, and the appended text tells which entry was accepted by
        // mistake.
        EXPECT_THROW(ParseListenAddress(text), PortSyntaxError) << text;
    }
}

} // namespace
} // namespace movara
