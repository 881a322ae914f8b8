/*
 * Turns metric families into the text a scraper reads, and picks one of two formats from an Accept
 * header. Rendering is one pass over the families: the metadata lines of a family first, then a
 * line for each sample, all appended to one string. Both formats go through that same pass and
 * part only at small branches on the format, so a change outside those branches alters both
 * outputs. Nothing is kept between calls.
 */
#include "Exposition.h"

#include "HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace movara::cli::metrics {
namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A q parameter: 0 to 1 with at most three decimals; anything else counts as 0.
double Quality(std::string_view text)
{
    // Five characters are one digit, the point and three decimals, so "0.125" passes and "0.1250"
    // does not. "1." passes as well, because all_of over no characters is true.
    if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1'))
        return 0;
    if (text.size() > 1 && (text[1] != '.' || !std::all_of(text.begin() + 2, text.end(), [](char c) {
                                return std::isdigit(static_cast<unsigned char>(c));
                            })))
        return 0;
    const double q = std::strtod(std::string(text).c_str(), nullptr);
    // The shape test lets "1.5" through, so the range is checked on the number, and 1.5 counts as
    // 0 rather than as 1.
    return q <= 1 ? q : 0;
}

// A raw newline would end the line early and a raw backslash would read as an escape, so both are
// always replaced. A quote needs it only where quotes is set: in label values, and in help text
// for OpenMetrics.
void AppendEscaped(std::string& out, std::string_view text, bool quotes)
{
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

// Labels come out in the order given, and only the values are escaped, so names must already be
// valid. With OpenMetrics a bucket bound "1" becomes "1.0", while "0.005" and "+Inf" stay as they
// are because they hold one of the characters searched for.
void AppendLabels(std::string& out, const Labels& labels, ExpositionFormat format, const std::string& suffix)
{
    if (labels.empty())
        return;
    out += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first)
            out += ',';
        first = false;
        out += name;
        out += "=\"";
        AppendEscaped(out, value, true);
        // OpenMetrics writes a bucket bound as a float ("1.0"), the classic format as it comes.
        if (format == ExpositionFormat::OpenMetrics && suffix == "_bucket" && name == "le"
            && value.find_first_of(".eIN") == std::string::npos)
            out += ".0";
        out += '"';
    }
    out += '}';
}

const char* TypeName(MetricType type, ExpositionFormat format)
{
    switch (type) {
    case MetricType::Counter: return "counter";
    case MetricType::Histogram: return "histogram";
    case MetricType::Info: return format == ExpositionFormat::OpenMetrics ? "info" : "gauge";
    case MetricType::Gauge: break;
    }
    return "gauge";
}

} // namespace

ExpositionFormat NegotiateFormat(std::string_view accept)
{
    // Each format keeps the best q of the ranges that name it; 0 means it was not asked for, or
    // was refused.
    double openMetrics = 0, text = 0;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        // The npos case has to be told apart: npos + 1 wraps to 0, and the loop would start over
        // on the same text for ever.
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semicolon = range.find(';');
        const std::string type = Lower(TrimOws(range.substr(0, semicolon)));
        double q = 1;
        std::string version;
        for (std::string_view params = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
             !params.empty();) {
            const std::size_t next = params.find(';');
            const std::string_view param = TrimOws(params.substr(0, next));
            // Moved on before the parameter is examined, so the continue below cannot meet the
            // same parameter again.
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos)
                continue;
            const std::string key = Lower(TrimOws(param.substr(0, eq)));
            const std::string_view value = TrimOws(param.substr(eq + 1));
            if (key == "q")
                q = Quality(value);
            else if (key == "version")
                version = std::string(value);
        }
        if (type == "application/openmetrics-text" && (version.empty() || version == "1.0.0"))
            openMetrics = std::max(openMetrics, q);
        else if ((type == "text/plain" && (version.empty() || version == "0.0.4")) || type == "text/*" || type == "*/*")
            text = std::max(text, q);
    }
    // A tie goes to OpenMetrics: q=0.5 for both selects it. The test against 0 covers the empty
    // header, where both are 0 and the classic format must win.
    return openMetrics > 0 && openMetrics >= text ? ExpositionFormat::OpenMetrics : ExpositionFormat::Text;
}

const char* ContentType(ExpositionFormat format)
{
    return format == ExpositionFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                   : "text/plain; version=0.0.4; charset=utf-8";
}

std::string NumberText(double value)
{
    // to_chars would spell these "nan" and "inf", which is not how the formats write them.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // Below 2^53 a whole double converts to long long without loss, so 3.0 gives "3" and -0.0
    // gives "0". Larger whole numbers take the general path, which may write an exponent.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return std::string(buffer, r.ptr);
    }
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string Render(const std::vector<Family>& families, ExpositionFormat format)
{
    const bool om = format == ExpositionFormat::OpenMetrics;
    std::size_t samples = 0;
    for (const Family& f : families)
        samples += f.samples.size();
    std::string out;
    out.reserve(samples * 160);
    for (const Family& f : families) {
        if (f.samples.empty())
            continue;
        // The classic format names a counter and an info by their one sample name.
        std::string typed = f.name;
        // Only the metadata lines use typed. A counter named movara_requests is declared as
        // movara_requests_total in the classic format and as movara_requests in OpenMetrics, while
        // its samples are movara_requests_total in both.
        if (!om && f.type == MetricType::Counter)
            typed += "_total";
        else if (!om && f.type == MetricType::Info)
            typed += "_info";
        out += "# HELP " + typed + " ";
        AppendEscaped(out, f.help, om);
        out += "\n# TYPE " + typed + " " + TypeName(f.type, format) + "\n";
        if (om && !f.unit.empty())
            out += "# UNIT " + typed + " " + f.unit + "\n";
        for (const Sample& s : f.samples) {
            // The suffix comes from the sample and is not derived from the type, so whoever builds
            // a counter must set "_total" on its samples or they will not match the classic
            // declaration.
            out += f.name;
            out += s.suffix;
            AppendLabels(out, s.labels, format, s.suffix);
            out += ' ';
            out += NumberText(s.value);
            out += '\n';
        }
    }
    // Written even when no family had samples, since OpenMetrics text is incomplete without its
    // end mark.
    if (om)
        out += "# EOF\n";
    return out;
}

} // namespace movara::cli::metrics
