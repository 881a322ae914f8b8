// The request parser and the routing of the metrics endpoint, from bytes as clients (and
// hostile ones) send them.

#include "HttpRequest.h"

#include <gtest/gtest.h>

#include <string>

using namespace movara::cli::metrics;

namespace {

// One input and what the parser should make of it. The last three fields are compared for Complete
// only, so cases that are refused or unfinished leave them at their empty defaults.
struct HeadCase {
    const char* name;
    std::string bytes;
    HeadParse::State state;
    const char* method = "";
    const char* path = "";
    const char* accept = "";
};

class RequestHeads : public ::testing::TestWithParam<HeadCase> {};

// Feeds the whole input in a single call. The request's fields are looked at only when a complete
// head is expected, since the other states promise nothing about them.
TEST_P(RequestHeads, ParseAsExpected)
{
    const HeadCase& c = GetParam();
    const HeadParse p = ParseRequestHead(c.bytes);
    EXPECT_EQ(p.state, c.state);
    if (c.state == HeadParse::Complete) {
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(p.request.path, c.path);
        EXPECT_EQ(p.request.accept, c.accept);
    }
}

// A scraper's head with an Accept value that itself holds commas, semicolons and a q weight; the
// first case expects that value back unchanged, and the other headers left out of the result.
const std::string kPrometheus = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.42.0\r\n"
                                "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
                                "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";

// Inputs with a NUL inside carry their length (31 and 12 bytes), because a string built from a
// plain literal would stop at the NUL. Header names match in any case and repeated Accept values
// are trimmed and joined: "a/b" and " c/d " give "a/b,c/d". The bound wins over completeness: a
// head whose blank line comes after kMaxRequestHead bytes is TooLarge although its end is there,
// and so are exactly kMaxRequestHead bytes without a line break. The lambda at the end turns each
// name into a test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHeads,
    ::testing::Values(
        HeadCase{"Prometheus", kPrometheus, HeadParse::Complete, "GET", "/metrics",
                 "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"},
        HeadCase{"Http10NoHeaders", "GET /metrics HTTP/1.0\r\n\r\n", HeadParse::Complete, "GET", "/metrics"},
        HeadCase{"BareLineFeeds", "HEAD /metrics HTTP/1.1\nAccept: text/plain\n\n", HeadParse::Complete, "HEAD",
                 "/metrics", "text/plain"},
        HeadCase{"QueryLeftOut", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HeadParse::Complete, "GET", "/metrics"},
        HeadCase{"EmptyLinesAhead", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadParse::Complete, "GET", "/"},
        HeadCase{"AcceptTwiceJoined", "GET /metrics HTTP/1.1\r\naccept: a/b\r\nACCEPT:  c/d \r\n\r\n",
                 HeadParse::Complete, "GET", "/metrics", "a/b,c/d"},
        HeadCase{"BodyNotRead", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", HeadParse::Complete,
                 "POST", "/metrics"},
        HeadCase{"NoEndYet", "GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadParse::Incomplete},
        HeadCase{"HalfARequestLine", "GET /met", HeadParse::Incomplete},
        HeadCase{"Nothing", "", HeadParse::Incomplete},
        HeadCase{"Http2", "GET /metrics HTTP/2.0\r\n\r\n", HeadParse::BadVersion},
        HeadCase{"Http09Style", "GET /metrics\r\n\r\n", HeadParse::Bad},
        HeadCase{"AbsoluteTarget", "GET http://x/metrics HTTP/1.1\r\n\r\n", HeadParse::Bad},
        HeadCase{"TwoSpaces", "GET  /metrics HTTP/1.1\r\n\r\n", HeadParse::Bad},
        HeadCase{"LowerCaseVersion", "GET /metrics http/1.1\r\n\r\n", HeadParse::Bad},
        HeadCase{"BlankBeforeColon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", HeadParse::Bad},
        HeadCase{"FoldedHeader", "GET /metrics HTTP/1.1\r\nAccept: a\r\n b\r\n\r\n", HeadParse::Bad},
        HeadCase{"NulInHeader", std::string("GET /metrics HTTP/1.1\r\nA: \0\r\n\r\n", 31), HeadParse::Bad},
        HeadCase{"CarriageReturnInside", "GET /metrics HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadParse::Bad},
        HeadCase{"ControlInTarget", "GET /met\x01rics HTTP/1.1\r\n\r\n", HeadParse::Bad},
        HeadCase{"TlsHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12), HeadParse::Bad},
        // Refused as soon as the request line is wrong, not after 8 KiB of it.
        HeadCase{"GarbageWithoutEnd", "SSH-2.0-OpenSSH_9.2\r\n" + std::string(100, 'x'), HeadParse::Bad},
        HeadCase{"HeadTooLarge", "GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'),
                 HeadParse::TooLarge},
        HeadCase{"EndBeyondTheBound",
                 "GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
                 HeadParse::TooLarge},
        HeadCase{"NoLineBreakAtAll", std::string(kMaxRequestHead, 'G'), HeadParse::TooLarge}),
    [](const auto& i) { return std::string(i.param.name); });

// A method and path with the route they should lead to; no Accept here, as the test passes an
// empty one.
struct RouteCase {
    const char* name;
    const char* method;
    const char* path;
    Route route;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

// Builds the request by hand instead of parsing it, so a failure here points at the routing and
// not at the parser.
TEST_P(Routes, ServeOnlyMetrics)
{
    const RouteCase& c = GetParam();
    EXPECT_EQ(RouteOf(HttpRequest{c.method, c.path, ""}), c.route);
}

// The path decides before the method: DELETE on /x is NotFound, while POST on /metrics is
// MethodNotAllowed. Both are compared exactly, so "get" is not GET and "/metrics/" is not
// "/metrics".
INSTANTIATE_TEST_SUITE_P(Paths, Routes,
                         ::testing::Values(RouteCase{"Get", "GET", "/metrics", Route::Metrics},
                                           RouteCase{"Head", "HEAD", "/metrics", Route::Metrics},
                                           RouteCase{"Post", "POST", "/metrics", Route::MethodNotAllowed},
                                           RouteCase{"LowerCaseGet", "get", "/metrics", Route::MethodNotAllowed},
                                           RouteCase{"Root", "GET", "/", Route::NotFound},
                                           RouteCase{"TrailingSlash", "GET", "/metrics/", Route::NotFound},
                                           RouteCase{"OtherPathOtherMethod", "DELETE", "/x", Route::NotFound}),
                         [](const auto& i) { return std::string(i.param.name); });

// Compares whole responses byte by byte, so a change in the order or spelling of the headers fails
// here as well.
TEST(Responses, CarryLengthAndCloseAndHeadHasNoBody)
{
    EXPECT_EQ(ResponseBytes(200, "text/plain", "abc", false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    // The last argument leaves the body out but not its length: a HEAD still announces the 3 bytes
    // of "abc" that a GET would send.
    EXPECT_EQ(ResponseBytes(200, "text/plain", "abc", true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    // HTTP asks a 405 to list the methods that are allowed. The leading line break in the searched
    // text makes sure that Allow starts a header line of its own.
    EXPECT_NE(ErrorResponse(405).find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_EQ(ErrorResponse(404).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // Each way for a head to fail has its own status, so that a client can tell a malformed head
    // from one too long or of an unsupported version.
    EXPECT_EQ(ErrorStatus(HeadParse::Bad), 400);
    EXPECT_EQ(ErrorStatus(HeadParse::TooLarge), 431);
    EXPECT_EQ(ErrorStatus(HeadParse::BadVersion), 505);
}

} // namespace
