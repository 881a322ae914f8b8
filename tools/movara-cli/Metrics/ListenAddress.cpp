/*
 * Turns the text of a listen option into a host and a port, and such a pair into the URL of the
 * endpoint. A bracketed IPv6 address is tried first, then a bare port, then HOST:PORT, and each
 * form has its port checked by PortOf. The host is not checked beyond being present, so a wrong
 * name passes here.
 */
#include "ListenAddress.h"

#include "Options.h"
#include "PortAddress.h"

namespace movara::cli::metrics {
namespace {

int PortOf(const std::string& option, const std::string& text, const std::string& whole)
{
    // Five digits at most and no sign, so stoi cannot overflow or throw. "99999" gets past this
    // and fails the range test; 0 is accepted.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(option + " must be [HOST:]PORT, not " + Shown(whole));
    const int port = std::stoi(text);
    if (port > 65535)
        throw UsageError(option + ": port must be 0 to 65535 in " + Shown(whole));
    return port;
}

} // namespace

ListenAddress ParseListenAddress(const std::string& option, const std::string& text)
{
    ListenAddress a;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':' || close == 1)
            throw UsageError(option + " must be [HOST:]PORT, [IPV6]:PORT for an IPv6 address, not " + Shown(text));
        // In "[::1]:9100" close is 4, so the host is the three characters from index 1 and the
        // port starts at index 6.
        a.host = text.substr(1, close - 1);
        a.port = PortOf(option, text.substr(close + 2), text);
        return a;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        a.port = PortOf(option, text, text);
        return a;
    }
    // Without brackets "::1:9100" could be an address alone or an address and a port, so it is
    // refused rather than guessed at.
    if (text.find(':', colon + 1) != std::string::npos)
        throw UsageError(option + ": write an IPv6 address in brackets ([::1]:9100), not " + Shown(text));
    if (colon == 0)
        throw UsageError(option + ": name the host to listen on (0.0.0.0:PORT for every interface), not "
                         + Shown(text));
    a.host = text.substr(0, colon);
    a.port = PortOf(option, text.substr(colon + 1), text);
    return a;
}

std::string MetricsUrl(const ListenAddress& address)
{
    // The cast keeps the value as long as the port came through PortOf, which allows at most
    // 65535.
    return "http://" + JoinHostPort(address.host, static_cast<std::uint16_t>(address.port)) + "/metrics";
}

} // namespace movara::cli::metrics
