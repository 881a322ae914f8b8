// The two exposition formats, the choice between them, and the gateway's metrics in them.

#include "Exposition.h"
#include "GatewayMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace movara::cli::metrics;

namespace {

// An Accept header and the format it must lead to; an empty string stands for no preference.
struct AcceptCase {
    const char* name;
    const char* accept;
    ExpositionFormat format;
};

class Negotiation : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Negotiation, ChoosesTheFormat)
{
    EXPECT_EQ(NegotiateFormat(GetParam().accept), GetParam().format);
}

constexpr auto kText = ExpositionFormat::Text;
constexpr auto kOm = ExpositionFormat::OpenMetrics;

// OpenMetrics has to be named and acceptable; the text format is the fallback for everything else,
// garbage included. A missing q counts as 1, so the Prometheus header ranks OpenMetrics at 1 over
// text at 0.5, while 0.4 against 0.5 gives text. A q that is no number or lies above 1 makes its
// entry useless instead of being clamped: q=1.5 gives text.
INSTANTIATE_TEST_SUITE_P(
    Accept, Negotiation,
    ::testing::Values(
        AcceptCase{"None", "", kText}, AcceptCase{"TextPlain", "text/plain", kText}, AcceptCase{"Anything", "*/*", kText},
        AcceptCase{"OpenMetrics", "application/openmetrics-text", kOm},
        // What Prometheus 2.42 sends.
        AcceptCase{"Prometheus",
                   "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                   "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                   kOm},
        AcceptCase{"TextRankedHigher", "application/openmetrics-text;version=1.0.0;q=0.4,text/plain;q=0.5", kText},
        AcceptCase{"TextRankedLower", "text/plain;q=0, application/openmetrics-text;q=0.1", kOm},
        AcceptCase{"VersionNotServed", "application/openmetrics-text;version=2.0.0", kText},
        AcceptCase{"RefusedByQ", "application/openmetrics-text;q=0", kText},
        AcceptCase{"QNotANumber", "application/openmetrics-text;q=high", kText},
        AcceptCase{"QAboveOne", "application/openmetrics-text;q=1.5", kText},
        AcceptCase{"CaseAndBlanks", " APPLICATION/OpenMetrics-Text ; Version=1.0.0 ", kOm},
        AcceptCase{"Garbage", ",,;;=;q=;,\"", kText}),
    [](const auto& i) { return std::string(i.param.name); });

// The text is short but exact: 560 / 1000.0 gives 0.56 without trailing digits, and a timestamp of
// ten digits keeps its .125 instead of turning into an exponent or being rounded. Infinities carry
// a sign, as the bucket label +Inf needs.
TEST(Numbers, ReadBackAsTheSameValue)
{
    EXPECT_EQ(NumberText(3), "3");
    EXPECT_EQ(NumberText(23.5), "23.5");
    EXPECT_EQ(NumberText(560 / 1000.0), "0.56");
    EXPECT_EQ(NumberText(-0.1), "-0.1");
    EXPECT_EQ(NumberText(1767000000.125), "1767000000.125");
    EXPECT_EQ(NumberText(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(NumberText(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(NumberText(std::nan("")), "NaN");
}

// One family of each type, shared by both format tests so that their outputs can be compared. A
// sample holds a suffix to the family name, its labels and its value. The label value and the
// second help text contain quotes, backslashes and newlines for the escaping, and x_empty has no
// samples, so neither format prints even its header.
std::vector<Family> SmallFamilies()
{
    return {
        {"x_requests", MetricType::Counter, "Requests.", "", {{"_total", {{"a", "q\"b\\c\nd"}}, 3}}},
        {"x_empty", MetricType::Gauge, "Left out.", "", {}},
        {"x_temperature_celsius", MetricType::Gauge, "Temperature \\ \"line\"\nnext.", "celsius", {{"", {}, 23.5}}},
        {"x_t_seconds",
         MetricType::Histogram,
         "Time.",
         "seconds",
         {{"_bucket", {{"le", "1"}}, 2}, {"_bucket", {{"le", "+Inf"}}, 3}, {"_sum", {}, 4.25}, {"_count", {}, 3}}},
        {"x_build", MetricType::Info, "Build.", "", {{"_info", {{"version", "1.0.5"}}, 1}}},
    };
}

// The classic format puts the suffix into the header of counters and infos: x_requests becomes
// x_requests_total. Info has no type of its own here and is declared a gauge. Units are not
// printed, and quotes in help text stay as they are, whereas those in label values are escaped.
TEST(Render, ClassicFormat)
{
    EXPECT_EQ(Render(SmallFamilies(), kText), "# HELP x_requests_total Requests.\n"
                                               "# TYPE x_requests_total counter\n"
                                               "x_requests_total{a=\"q\\\"b\\\\c\\nd\"} 3\n"
                                               "# HELP x_temperature_celsius Temperature \\\\ \"line\"\\nnext.\n"
                                               "# TYPE x_temperature_celsius gauge\n"
                                               "x_temperature_celsius 23.5\n"
                                               "# HELP x_t_seconds Time.\n"
                                               "# TYPE x_t_seconds histogram\n"
                                               "x_t_seconds_bucket{le=\"1\"} 2\n"
                                               "x_t_seconds_bucket{le=\"+Inf\"} 3\n"
                                               "x_t_seconds_sum 4.25\n"
                                               "x_t_seconds_count 3\n"
                                               "# HELP x_build_info Build.\n"
                                               "# TYPE x_build_info gauge\n"
                                               "x_build_info{version=\"1.0.5\"} 1\n");
}

// Headers carry the bare family name here, and the suffix appears on the samples. Families with a
// unit get a UNIT line, quotes in help text are escaped too, the bucket bound 1 is written 1.0,
// and the text must end with the EOF line.
TEST(Render, OpenMetrics)
{
    EXPECT_EQ(Render(SmallFamilies(), kOm), "# HELP x_requests Requests.\n"
                                             "# TYPE x_requests counter\n"
                                             "x_requests_total{a=\"q\\\"b\\\\c\\nd\"} 3\n"
                                             "# HELP x_temperature_celsius Temperature \\\\ \\\"line\\\"\\nnext.\n"
                                             "# TYPE x_temperature_celsius gauge\n"
                                             "# UNIT x_temperature_celsius celsius\n"
                                             "x_temperature_celsius 23.5\n"
                                             "# HELP x_t_seconds Time.\n"
                                             "# TYPE x_t_seconds histogram\n"
                                             "# UNIT x_t_seconds seconds\n"
                                             "x_t_seconds_bucket{le=\"1.0\"} 2\n"
                                             "x_t_seconds_bucket{le=\"+Inf\"} 3\n"
                                             "x_t_seconds_sum 4.25\n"
                                             "x_t_seconds_count 3\n"
                                             "# HELP x_build Build.\n"
                                             "# TYPE x_build info\n"
                                             "x_build_info{version=\"1.0.5\"} 1\n"
                                             "# EOF\n");
}

// Matches a whole line, so a value of 2 is not found in a line ending in 23. The text's very first
// line can't match, having no newline before it; samples don't stand there, as their headers come
// first.
bool Has(const std::string& text, const std::string& line)
{
    return text.find("\n" + line + "\n") != std::string::npos;
}

// Readings are whole tenths: 235 stands for 23.5 degrees and 560 for 56.0 percent, which is
// exposed as the ratio 0.56.
TransactionRecord Reply(std::int16_t tenthsC, std::uint16_t tenthsPercent, double responseS, double unixTime)
{
    TransactionRecord r;
    r.outcome = TransactionRecord::Reply;
    r.reading = movara::MeasurementReading{tenthsC, tenthsPercent};
    r.responseS = responseS;
    r.unixTime = unixTime;
    return r;
}

// The outcome keeps its default, which the gateway counts as no answer. Each request is taken to
// have timed out, and rejected counts bad frames by reason.
TransactionRecord Timeout(int requests, std::map<std::string, int> rejected = {})
{
    TransactionRecord r;
    r.requests = requests;
    r.timeouts = requests;
    r.rejected = std::move(rejected);
    return r;
}

TEST(GatewayMetricsTest, ValuesOfAnsweringDevicesOnly)
{
    // Device 2 has an empty name, so its series carry no name label at all; device 1's quotes test
    // the escaping.
    GatewayMetrics m("site-1", "ttyUSB0", "1.0.5", {{1, "Boiler \"A\""}, {2, ""}});
    m.Record(1, Reply(235, 560, 0.012, 1767000000.5));
    m.Record(2, Timeout(2, {{"bad_checksum", 1}}));
    m.Record(9, Reply(100, 100, 0.01, 1)); // not monitored
    // Labels are compared as text, so their order matters as well: site, line, address, then name
    // where there is one.
    const std::string one = "site=\"site-1\",line=\"ttyUSB0\",address=\"1\",name=\"Boiler \\\"A\\\"\"";
    const std::string two = "site=\"site-1\",line=\"ttyUSB0\",address=\"2\"";
    std::string text = m.Render(kText);
    EXPECT_TRUE(Has(text, "movara_temperature_celsius{" + one + "} 23.5")) << text;
    EXPECT_TRUE(Has(text, "movara_relative_humidity_ratio{" + one + "} 0.56"));
    EXPECT_TRUE(Has(text, "movara_last_reading_timestamp_seconds{" + one + "} 1767000000.5"));
    EXPECT_TRUE(Has(text, "movara_up{" + one + "} 1"));
    EXPECT_TRUE(Has(text, "movara_up{" + two + "} 0"));
    // A device that hasn't answered gets no temperature series, rather than a zero that would look
    // like a measurement; its silence shows in movara_up.
    EXPECT_EQ(text.find("movara_temperature_celsius{" + two), std::string::npos);
    EXPECT_EQ(text.find("address=\"9\""), std::string::npos);
    EXPECT_TRUE(Has(text, "movara_requests_total{" + two + "} 2"));
    EXPECT_TRUE(Has(text, "movara_timeouts_total{" + two + "} 2"));
    EXPECT_TRUE(Has(text, "movara_rejected_frames_total{" + two + ",reason=\"bad_checksum\"} 1"));
    // This reason was not recorded, yet its series is there with 0, so a later first rejection
    // shows as an increase.
    EXPECT_TRUE(Has(text, "movara_rejected_frames_total{" + two + ",reason=\"wrong_address\"} 0"));
    // Buckets are cumulative: 0.012 s is above 0.01 and so missing there, but counted in 0.025 and
    // in each larger bound up to +Inf.
    EXPECT_TRUE(Has(text, "movara_response_time_seconds_bucket{" + one + ",le=\"0.01\"} 0"));
    EXPECT_TRUE(Has(text, "movara_response_time_seconds_bucket{" + one + ",le=\"0.025\"} 1"));
    EXPECT_TRUE(Has(text, "movara_response_time_seconds_bucket{" + one + ",le=\"+Inf\"} 1"));
    // Two timeouts leave the count at 0: without a response there is no time to enter in the
    // histogram.
    EXPECT_TRUE(Has(text, "movara_response_time_seconds_count{" + two + "} 0"));
    EXPECT_TRUE(Has(text, "movara_build_info{version=\"1.0.5\"} 1"));
    // The broker's series wait for SetBroker, and the exceptions family waits for a first
    // exception, as a family without samples is left out.
    EXPECT_EQ(text.find("movara_mqtt"), std::string::npos);
    EXPECT_EQ(text.find("movara_exceptions_total"), std::string::npos);

    // Device 1 falls silent, then refuses: its values go, its up follows, its last reading stays.
    m.Record(1, Timeout(1));
    text = m.Render(kText);
    EXPECT_EQ(text.find("movara_temperature_celsius"), std::string::npos);
    EXPECT_TRUE(Has(text, "movara_up{" + one + "} 0"));
    EXPECT_TRUE(Has(text, "movara_last_reading_timestamp_seconds{" + one + "} 1767000000.5"));
    // An exception is still an answer from the device, so it brings up back to 1 and adds a
    // response time, but it carries no reading and the values stay away.
    TransactionRecord refused;
    refused.outcome = TransactionRecord::Exception;
    refused.exceptionCode = 2;
    refused.responseS = 0.02;
    m.Record(1, refused);
    // The three numbers are readings queued, published and dropped, in that order.
    m.SetBroker({3, 10, 1});
    text = m.Render(kText);
    EXPECT_TRUE(Has(text, "movara_up{" + one + "} 1"));
    EXPECT_EQ(text.find("movara_relative_humidity_ratio{"), std::string::npos);
    EXPECT_TRUE(Has(text, "movara_exceptions_total{" + one + ",code=\"2\"} 1"));
    // The 0.012 s reply and the 0.02 s exception make 2; the timeout between them added nothing.
    EXPECT_TRUE(Has(text, "movara_response_time_seconds_count{" + one + "} 2"));
    EXPECT_TRUE(Has(text, "movara_mqtt_queued_readings{site=\"site-1\",line=\"ttyUSB0\"} 3"));
    EXPECT_TRUE(Has(text, "movara_mqtt_published_readings_total{site=\"site-1\",line=\"ttyUSB0\"} 10"));
    EXPECT_TRUE(Has(text, "movara_mqtt_dropped_readings_total{site=\"site-1\",line=\"ttyUSB0\"} 1"));

    const std::string om = m.Render(kOm);
    EXPECT_TRUE(Has(om, "# TYPE movara_requests counter"));
    EXPECT_TRUE(Has(om, "# TYPE movara_build info"));
    // Both times lie below one second, so this cumulative bucket holds 2; its bound is spelled 1.0
    // in this format.
    EXPECT_TRUE(Has(om, "movara_response_time_seconds_bucket{" + one + ",le=\"1.0\"} 2"));
    // The marker with its newline is six characters long, and nothing may follow it.
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
}

} // namespace
