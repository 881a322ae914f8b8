#pragma once

// Prometheus's two text formats: the classic one (version 0.0.4) and OpenMetrics 1.0.0, chosen
// by the scraper's Accept header, and a set of metric families written in either. The rules of
// the formats (names, _total, # UNIT, # EOF, escapes, number forms) live here and nowhere else.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movara::cli::metrics {

enum class ExpositionFormat { Text, OpenMetrics };

// OpenMetrics when the Accept header ranks it at least as high as plain text (Prometheus asks
// for it first); the classic format otherwise, also for a header that does not parse.
ExpositionFormat NegotiateFormat(std::string_view accept);
const char* ContentType(ExpositionFormat format);

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { Gauge, Counter, Histogram, Info };

struct Sample {
    std::string suffix; // after the family name: "_total", "_bucket", "" ...
    Labels labels;
    double value = 0;
};

struct Family {
    // Without the suffixes the type adds: "movara_requests" for a counter whose samples are
    // movara_requests_total, "movara_build" for the info movara_build_info.
    std::string name;
    MetricType type = MetricType::Gauge;
    std::string help;
    std::string unit; // OpenMetrics's # UNIT; the name must end with "_" + unit
    std::vector<Sample> samples;
};

// A family without samples is left out entirely, so a value that is gone is gone.
std::string Render(const std::vector<Family>& families, ExpositionFormat format);

// A number as both formats write it: integers without a fraction, "+Inf", "-Inf", "NaN", else
// the shortest text that reads back as the same double.
std::string NumberText(double value);

} // namespace movara::cli::metrics
