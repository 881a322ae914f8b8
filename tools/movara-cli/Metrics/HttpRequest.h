#pragma once

// The little HTTP/1.1 that a metrics endpoint needs, as plain functions: the head of a request
// parsed from bytes of unknown origin, the answer chosen for it, and the answer's bytes. No
// socket here. Every input is bounded: a head longer than kMaxRequestHead is refused, never
// buffered further.

#include <cstddef>
#include <string>
#include <string_view>

namespace movara::cli::metrics {

// Far more than a scraper sends (Prometheus: about 300 bytes), little enough to hold per client.
inline constexpr std::size_t kMaxRequestHead = 8192;

struct HttpRequest {
    std::string method; // as sent: methods are case-sensitive
    std::string path;   // the target without its query
    std::string accept; // every Accept header, joined by ","
};

struct HeadParse {
    enum State {
        Incomplete,  // no end of the head yet, and room for more
        Complete,    // request holds the head
        Bad,         // not an HTTP request head (400)
        TooLarge,    // no end within kMaxRequestHead bytes (431)
        BadVersion,  // HTTP, but not 1.0 or 1.1 (505)
    };
    State state = Incomplete;
    HttpRequest request;
};

// The head at the start of bytes (the request line, the header lines, an empty line; lines end
// in CRLF or a bare LF). A body or a second request after it is never looked at.
HeadParse ParseRequestHead(std::string_view bytes);

// Without the blanks (spaces, tabs) HTTP allows around a header value or a parameter.
std::string_view TrimOws(std::string_view text);

// What the endpoint does with a request: GET and HEAD of /metrics are served, any other path
// is 404, any other method on /metrics 405.
enum class Route { Metrics, NotFound, MethodNotAllowed };
Route RouteOf(const HttpRequest& request);

// A whole response, always with Content-Length and "Connection: close". A HEAD gets the
// headers of the GET without the body; a 405 names the allowed methods.
std::string ResponseBytes(int status, std::string_view contentType, std::string_view body, bool headOnly);
// The plain-text answer to a request that is not served: 400, 404, 405, 431, 503 or 505.
std::string ErrorResponse(int status);
// The status an unserved parse result gets; 0 for Incomplete and Complete.
int ErrorStatus(HeadParse::State state);

} // namespace movara::cli::metrics
