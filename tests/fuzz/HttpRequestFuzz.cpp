// libFuzzer target: arbitrary bytes as the request a metrics client sends, through the head
// parser, the routing, the format choice and the response. A head cut anywhere must parse as
// "incomplete" or as the whole does, since a client's bytes arrive in any pieces.
//
// Input: byte 0 picks the cut; the rest is the request.

#include "Exposition.h"
#include "HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace movara::cli::metrics;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const HeadParse whole = ParseRequestHead(bytes);
    const std::size_t cut = bytes.empty() ? 0 : data[0] * bytes.size() / 255;
    const HeadParse part = ParseRequestHead(bytes.substr(0, cut));
    Check(part.state == HeadParse::Incomplete || part.state == whole.state);
    if (part.state == HeadParse::Complete)
        Check(part.request.method == whole.request.method && part.request.path == whole.request.path
              && part.request.accept == whole.request.accept);
    if (whole.state == HeadParse::Incomplete)
        Check(bytes.size() < kMaxRequestHead);
    if (whole.state != HeadParse::Complete) {
        Check(whole.state == HeadParse::Incomplete || ErrorStatus(whole.state) >= 400);
        return 0;
    }
    const HttpRequest& r = whole.request;
    Check(!r.method.empty() && !r.path.empty() && r.path[0] == '/');
    Check(r.accept.size() < kMaxRequestHead);
    const ExpositionFormat format = NegotiateFormat(r.accept);
    const std::string response =
        RouteOf(r) == Route::Metrics ? ResponseBytes(200, ContentType(format), "x 1\n", r.method == "HEAD")
                                     : ErrorResponse(RouteOf(r) == Route::NotFound ? 404 : 405);
    Check(response.rfind("HTTP/1.1 ", 0) == 0 && response.find("\r\n\r\n") != std::string::npos);
    return 0;
}
