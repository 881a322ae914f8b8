/*
 * Parses the head of an HTTP request and builds the bytes of an answer. The parser remembers
 * nothing between calls, so a caller passes all the bytes received so far, from the first one, and
 * repeats this with more while the state is Incomplete. RouteOf then decides on a complete
 * request, and ErrorStatus gives the status for a failed one. ResponseBytes writes every answer,
 * the error texts included.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace movara::cli::metrics {
namespace {

// The characters of a method or a header name (a "token").
bool TokenChar(unsigned char c)
{
    // The parameter is unsigned because isalnum is undefined for negative values, which a plain
    // char from 0x80 up can have.
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool Token(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return TokenChar(static_cast<unsigned char>(c)); });
}

bool SameLetters(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// method SP target SP HTTP/d.d, single spaces.
HeadParse::State RequestLine(std::string_view line, HttpRequest& request)
{
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return HeadParse::Bad;
    const std::size_t second = line.find(' ', first + 1);
    // Exactly two spaces may stand in the line: "GET  /metrics HTTP/1.1" has three and is Bad.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return HeadParse::Bad;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // Only a target that starts with a slash is taken, so a full URL or "*" is refused here.
    if (!Token(method) || target.empty() || target.front() != '/')
        return HeadParse::Bad;
    // Printable ASCII only. A byte from 0x80 up fails either way: as a signed char it is negative,
    // as an unsigned one it is above 0x7f.
    if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return HeadParse::Bad;
    // The shape is tested before the number, so "HTTP/2.0" goes on to BadVersion while "HTTP/11"
    // is Bad. The length test comes first because it makes the indexes up to 7 valid.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5]))
        || version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return HeadParse::Bad;
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return HeadParse::BadVersion;
    request.method = std::string(method);
    // Without a '?' find returns npos and substr keeps the whole target; "/metrics?x=1" gives
    // "/metrics".
    request.path = std::string(target.substr(0, target.find('?')));
    return HeadParse::Complete;
}

// name ":" OWS value OWS; no blank before the colon, no folded lines.
HeadParse::State HeaderLine(std::string_view line, HttpRequest& request)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !Token(line.substr(0, colon)))
        return HeadParse::Bad;
    const std::string_view value = TrimOws(line.substr(colon + 1));
    // A tab inside the value is allowed, and bytes from 0x80 up pass; the other control characters
    // make the whole head Bad.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return HeadParse::Bad;
    }
    // Other headers are checked for their form and then dropped. Repeated Accept headers become
    // one comma-separated list, the form NegotiateFormat splits.
    if (SameLetters(line.substr(0, colon), "accept")) {
        if (!request.accept.empty())
            request.accept += ',';
        request.accept += value;
    }
    return HeadParse::Complete;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

} // namespace

// The result is a view into the caller's text and lives no longer than that text. Nothing but
// blanks gives an empty view.
std::string_view TrimOws(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

HeadParse ParseRequestHead(std::string_view bytes)
{
    HeadParse result;
    // Newlines are searched for in this window alone, so a head that ends beyond the limit is
    // TooLarge even if all of it has arrived.
    const std::string_view window = bytes.substr(0, std::min(bytes.size(), kMaxRequestHead));
    std::size_t at = 0;
    bool requestLineSeen = false;
    for (;;) {
        const std::size_t end = window.find('\n', at);
        if (end == std::string_view::npos) {
            // Short of the limit more bytes may still bring the newline; at the limit they cannot.
            // With 8191 bytes the answer is Incomplete, with 8192 TooLarge.
            result.state = bytes.size() >= kMaxRequestHead ? HeadParse::TooLarge : HeadParse::Incomplete;
            return result;
        }
        std::string_view line = window.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The CR of the line's own CRLF is already gone, so one found here stands inside the line.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
            result.state = HeadParse::Bad;
            return result;
        }
        if (!requestLineSeen) {
            // Empty lines ahead of a request are allowed (a client's CRLF after an earlier body).
            if (line.empty())
                continue;
            requestLineSeen = true;
            result.state = RequestLine(line, result.request);
        } else if (line.empty()) {
            result.state = HeadParse::Complete;
            return result;
        } else if (line.front() == ' ' || line.front() == '\t') {
            result.state = HeadParse::Bad; // a folded line
        } else {
            result.state = HeaderLine(line, result.request);
        }
        if (result.state != HeadParse::Complete)
            return result;
        // The line parsers return Complete to say that one line is good. The head as a whole is
        // complete only at the empty line, so the state goes back until then.
        result.state = HeadParse::Incomplete;
    }
}

// The path is judged before the method, so a POST to another path is NotFound. Both comparisons
// are exact: "/metrics/" is not found, and "get" is not allowed.
Route RouteOf(const HttpRequest& request)
{
    if (request.path != "/metrics")
        return Route::NotFound;
    if (request.method != "GET" && request.method != "HEAD")
        return Route::MethodNotAllowed;
    return Route::Metrics;
}

std::string ResponseBytes(int status, std::string_view contentType, std::string_view body, bool headOnly)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: ";
    out += contentType;
    // The size of the full body even when headOnly leaves it out, because a HEAD reports the
    // length the GET would have.
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == 405)
        out += "Allow: GET, HEAD\r\n";
    out += "Connection: close\r\n\r\n";
    if (!headOnly)
        out += body;
    return out;
}

std::string ErrorResponse(int status)
{
    return ResponseBytes(status, "text/plain; charset=utf-8", std::string(Reason(status)) + "\n", false);
}

int ErrorStatus(HeadParse::State state)
{
    // Without a default case a compiler can warn when a new state is added and not handled here.
    switch (state) {
    case HeadParse::Bad: return 400;
    case HeadParse::TooLarge: return 431;
    case HeadParse::BadVersion: return 505;
    case HeadParse::Incomplete:
    case HeadParse::Complete: break;
    }
    return 0;
}

} // namespace movara::cli::metrics
