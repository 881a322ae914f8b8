#pragma once

// Where the metrics endpoint listens, as the command line gives it. Standard C++ only.

#include <string>

namespace movara::cli::metrics {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// "[HOST:]PORT", "[::1]:PORT" for an IPv6 address; the host defaults to 127.0.0.1, so
// nothing is served beyond the machine unless asked. Throws UsageError naming option.
ListenAddress ParseListenAddress(const std::string& option, const std::string& text);
// "http://HOST:PORT/metrics", an IPv6 host in brackets.
std::string MetricsUrl(const ListenAddress& address);

} // namespace movara::cli::metrics
