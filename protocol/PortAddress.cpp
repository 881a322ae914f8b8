/*
 * Parses typed port and listen addresses into a scheme with host and port, or a plain device name,
 * and writes a port address back as text. Both parsers settle the scheme first and hand the
 * remainder to SplitHostPort, which checks the host and passes the digits to ParsePortNumber. A
 * Quoted pair travels along so that a failure deep in a helper can still quote the whole text as
 * typed. The parsers differ in whether port 0 is accepted and whether a missing port has a
 * default.
 */
#include "PortAddress.h"

#include "Mbap.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace movara {
namespace {

struct SchemeName {
    std::string_view name;
    PortScheme scheme;
};
// The names must be lower case, because SchemeNamed lowers the typed text before comparing.
constexpr std::array<SchemeName, 3> kSchemes{{
    {"tcp", PortScheme::Tcp},
    {"rfc2217", PortScheme::Rfc2217},
    {"mbtcp", PortScheme::Mbtcp},
}};

constexpr std::string_view kForms =
    "a device, tcp://HOST:PORT, rfc2217://HOST:PORT or mbtcp://HOST[:PORT]";

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An unknown name is not an error here: ParsePortAddress also uses this to tell a mistyped scheme
// from a device name.
std::optional<PortScheme> SchemeNamed(std::string_view name)
{
    const std::string lower = Lower(name);
    for (const auto& entry : kSchemes) {
        if (entry.name == lower)
            return entry.scheme;
    }
    return std::nullopt;
}

// A scheme without a table entry, such as Serial, gives an empty name; Text handles Serial before
// calling this.
std::string_view NameOf(PortScheme scheme)
{
    for (const auto& entry : kSchemes) {
        if (entry.scheme == scheme)
            return entry.name;
    }
    return {};
}

// What is quoted: "port" for a client's text, "listen address" for a server's.
struct Quoted {
    std::string_view noun;
    std::string_view text;
};

// Being noreturn, it lets callers use an optional or a position right after the check that calls
// it.
[[noreturn]] void Fail(const Quoted& quoted, std::string_view why)
{
    throw PortSyntaxError("bad " + std::string(quoted.noun) + " \"" + std::string(quoted.text) + "\": " + std::string(why));
}

bool HostNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// The empty test comes first because front() on an empty view is undefined.
bool ValidHostName(std::string_view host)
{
    return !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.'
           && std::all_of(host.begin(), host.end(), HostNameChar);
}

// The shape of an IPv6 literal (hex groups, colons, an IPv4 tail, a zone); the resolver is the
// judge of the rest.
bool ValidIpv6(std::string_view literal)
{
    // "fe80::1%eth0" splits into address fe80::1 and zone eth0. Without a '%', substr takes the
    // whole literal.
    const std::size_t percent = literal.find('%');
    const std::string_view address = literal.substr(0, percent);
    if (percent != std::string_view::npos) {
        const std::string_view zone = literal.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), HostNameChar))
            return false;
    }
    // Even the shortest form, "::", has two colons, so a name or an IPv4 address put in brackets
    // is refused.
    return std::count(address.begin(), address.end(), ':') >= 2
           && std::all_of(address.begin(), address.end(), [](char c) {
                  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
              });
}

std::uint16_t ParsePortNumber(const Quoted& text, std::string_view digits, bool zeroAllowed)
{
    const std::string_view range = zeroAllowed ? "0..65535" : "1..65535";
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow before the
    // range test. Signs and spaces are refused as well.
    if (digits.empty() || digits.size() > 5
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        Fail(text, "the port must be a number, " + std::string(range));
    unsigned value = 0;
    for (const char c : digits)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535 || (value == 0 && !zeroAllowed))
        Fail(text, "the port must be " + std::string(range));
    return static_cast<std::uint16_t>(value);
}

// An absent port stays distinct from port 0, which a listen address may ask for.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};

// HOST[:PORT] with the host a name, an IPv4 address or a bracketed IPv6 literal. `example`
// is the form to suggest when an IPv6 literal comes without brackets.
HostPort SplitHostPort(const Quoted& text, std::string_view authority, bool zeroAllowed,
                       std::string_view example)
{
    HostPort out;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            Fail(text, "no ']' after the IPv6 address");
        // For "[::1]:502" the literal is "::1" and the rest is ":502".
        const std::string_view literal = authority.substr(1, close - 1);
        if (!ValidIpv6(literal))
            Fail(text, "\"" + std::string(literal) + "\" is not an IPv6 address");
        out.host = std::string(literal);
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            Fail(text, "only \":PORT\" may follow the address");
    } else {
        // Tested before the split at the first colon; otherwise "::1" would be reported as having
        // no host.
        if (std::count(authority.begin(), authority.end(), ':') > 1)
            Fail(text, "an IPv6 address goes in brackets, as in " + std::string(example));
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty())
            Fail(text, "no host");
        if (!ValidHostName(host))
            Fail(text, "\"" + std::string(host) + "\" is not a host name or address");
        out.host = std::string(host);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    // The rest still begins with its colon here. "host:" therefore leaves an empty number, which
    // is refused, and is not mistaken for a host without a port.
    if (!rest.empty())
        out.port = ParsePortNumber(text, rest.substr(1), zeroAllowed);
    return out;
}

} // namespace

// Puts back the brackets that SplitHostPort removed: "::1" and 502 give "[::1]:502". Without them
// the port would read as part of the address.
std::string JoinHostPort(const std::string& host, std::uint16_t port)
{
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string PortAddress::Text() const
{
    if (scheme == PortScheme::Serial)
        return device;
    return std::string(NameOf(scheme)) + "://" + JoinHostPort(host, port);
}

PortAddress ParsePortAddress(std::string_view typed)
{
    const Quoted text{"port", typed};
    if (typed.empty())
        Fail(text, "empty");
    PortAddress address;
    const std::size_t separator = typed.find("://");
    if (separator == std::string_view::npos) {
        // A scheme without its slashes is a slip, not a device anyone has.
        const std::size_t colon = typed.find(':');
        if (colon != std::string_view::npos && SchemeNamed(typed.substr(0, colon)))
            Fail(text, "did you mean " + Lower(typed.substr(0, colon)) + "://" + std::string(typed.substr(colon + 1)) + "?");
        address.device = std::string(typed);
        return address;
    }
    const std::string_view schemeName = typed.substr(0, separator);
    const auto scheme = SchemeNamed(schemeName);
    if (!scheme)
        Fail(text, "unknown kind \"" + std::string(schemeName) + "://\"; use " + std::string(kForms));
    address.scheme = *scheme;
    const std::string_view authority = typed.substr(separator + 3);
    // Checked before the host is split, so a path, query or user part gets this message and not
    // one about a bad host name or port.
    if (authority.find_first_of("/?#@") != std::string_view::npos)
        Fail(text, "only HOST:PORT may follow \"" + std::string(NameOf(*scheme)) + "://\"");
    const std::string example = std::string(NameOf(*scheme)) + "://[::1]:"
                                + (*scheme == PortScheme::Mbtcp ? "502" : "4001");
    // Port 0 is refused here, since a client cannot connect to it.
    const HostPort split = SplitHostPort(text, authority, false, example);
    address.host = split.host;
    if (split.port)
        address.port = *split.port;
    else if (*scheme == PortScheme::Mbtcp)
        address.port = kMbtcpDefaultPort;
    else
        Fail(text, "no port; write " + std::string(NameOf(*scheme)) + "://HOST:PORT");
    return address;
}

ListenAddress ParseListenAddress(std::string_view typed)
{
    const Quoted text{"listen address", typed};
    const std::size_t colon = typed.find(':');
    // Takes the first colon, as the host may hold more: "tcp:[::1]:5020" gives the scheme tcp and
    // the rest "[::1]:5020".
    const auto scheme = colon == std::string_view::npos ? std::nullopt : SchemeNamed(typed.substr(0, colon));
    if (!scheme || *scheme == PortScheme::Rfc2217)
        Fail(text, "use tcp:[HOST:]PORT or mbtcp:[HOST:]PORT");
    ListenAddress address;
    address.scheme = *scheme;
    const std::string_view rest = typed.substr(colon + 1);
    // A bare number is the port on the default host.
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Zero is accepted, which by socket convention asks the system to pick a free port. The
        // host keeps its default value.
        address.port = ParsePortNumber(text, rest, true);
        return address;
    }
    const std::string example = std::string(NameOf(*scheme)) + ":[::1]:5020";
    const HostPort split = SplitHostPort(text, rest, true, example);
    // Unlike a client's address, mbtcp gets no default port here: "mbtcp:localhost" is refused.
    if (!split.port)
        Fail(text, "no port; write " + std::string(NameOf(*scheme)) + ":[HOST:]PORT");
    address.host = split.host;
    address.port = *split.port;
    return address;
}

} // namespace movara
