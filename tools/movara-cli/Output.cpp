/*
 * Formats readings, settings and found addresses as text and writes it. The field functions and
 * ReadingRecord build an ordered Record of already formatted values, which RenderLines prints as
 * lines and JsonObject as JSON; RenderReading picks the form for one row. Field order matters: it
 * is the output order, and RenderReading takes temperature and humidity by index. Output::Write
 * sends finished text to a buffer or a stream, and a strict stream reports failure by throwing.
 */
#include "Output.h"

#include "TextConv.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace movara::cli {
namespace {

std::string Tenths(std::int32_t tenths) { return FormatTenths(tenths, '.'); }

} // namespace

std::string JsonQuote(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string RenderLines(const Record& record)
{
    std::string out;
    for (const Field& f : record)
        out += f.key + ": " + f.value + "\n";
    return out;
}

std::string JsonObject(const Record& record, bool compact)
{
    std::string out = "{";
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i > 0)
            out += compact ? "," : ", ";
        // A value without text set goes in unquoted and unchecked, so it must already be valid
        // JSON, such as 21.5 or null.
        out += JsonQuote(record[i].key) + (compact ? ":" : ": ")
               + (record[i].text ? JsonQuote(record[i].value) : record[i].value);
    }
    out += "}";
    return out;
}

std::string RenderJson(const Record& record) { return JsonObject(record, false) + "\n"; }

std::string StatusText(const ReadingRow& row)
{
    if (row.reading != nullptr)
        return "ok";
    if (row.exception)
        return "exception " + std::to_string(*row.exception);
    return row.disconnected ? "disconnected" : "timeout";
}

std::string CsvHeader(bool named)
{
    return named ? "time,address,temperature,humidity,status\n" : "time,temperature,humidity,status\n";
}

Record ReadingRecord(const ReadingRow& row)
{
    Record rec{{"time", row.time, true},
               {"address", std::to_string(row.address)},
               {"name", row.name.empty() ? "null" : row.name, !row.name.empty()}};
    if (row.reading != nullptr) {
        const Record values = ReadingFields(*row.reading);
        rec.insert(rec.end(), values.begin(), values.end());
    } else {
        rec.push_back({"temperature", "null"});
        rec.push_back({"humidity", "null"});
    }
    rec.push_back({"status", StatusText(row), true});
    return rec;
}

std::string RenderReading(Format format, const ReadingRow& row)
{
    if (format == Format::Json)
        return RenderJson(ReadingRecord(row));
    const std::string named = row.named ? std::to_string(row.address) : std::string();
    const Record values = row.reading != nullptr ? ReadingFields(*row.reading) : Record{};
    if (format == Format::Csv) {
        const std::string head = row.time + (named.empty() ? "" : "," + named);
        if (row.reading != nullptr)
            return head + "," + values[0].value + "," + values[1].value + ",ok\n";
        // Two empty cells stand for the values: "time,address,,,timeout" fills the five columns of
        // CsvHeader(true), and without the address the four of CsvHeader(false).
        return head + ",,," + StatusText(row) + "\n";
    }
    const std::string head = row.time + (named.empty() ? "" : " address " + named);
    if (row.reading != nullptr)
        return head + " temperature: " + values[0].value + " humidity: " + values[1].value + "\n";
    if (row.exception)
        return head + " exception: " + std::to_string(*row.exception) + "\n";
    return head + " " + StatusText(row) + "\n";
}

std::string LocalTimestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    long offset = 0; // seconds east of UTC
#ifdef _WIN32
    localtime_s(&local, &seconds);
    std::tm utc{};
    gmtime_s(&utc, &seconds);
    // Both times run through mktime under the same daylight flag, so their difference is the
    // offset: 16:05 local against 15:05 UTC gives 3600.
    utc.tm_isdst = local.tm_isdst;
    offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
#else
    localtime_r(&seconds, &local);
    offset = local.tm_gmtoff;
#endif
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign comes from offset and the digits from its magnitude: -1800 seconds is 30 minutes,
    // printed as -00:30, where an hour of 0 could not carry the sign.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", day, static_cast<int>(ms), offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

Record FoundAddressFields(const FoundAddress& found)
{
    return {{"address", FormatAddress(found.address)}};
}

Record ReadingFields(const MeasurementReading& reading)
{
    return {{"temperature", Tenths(reading.temperature)}, {"humidity", Tenths(reading.humidity)}};
}

Record SettingsFields(const DeviceSettings& settings, bool withVersion)
{
    Record r{
        {"address", FormatAddress(static_cast<std::uint32_t>(settings.address))},
        {"baud-index", std::to_string(settings.baudIndex)},
        {"parity-index", std::to_string(settings.parityIndex)},
        {"temperature-calibration", Tenths(settings.temperatureCalibration)},
        {"humidity-calibration", Tenths(settings.humidityCalibration)},
    };
    // "%0.4d" keeps leading zeros, which a JSON number may not have.
    if (withVersion)
        r.push_back({"version", FormatVersion(settings.version), true});
    return r;
}

Record DecodedFields(const DecodedReply& decoded)
{
    if (const auto* found = std::get_if<FoundAddress>(&decoded))
        return FoundAddressFields(*found);
    if (const auto* reading = std::get_if<MeasurementReading>(&decoded))
        return ReadingFields(*reading);
    // The last alternative is assumed; another type added to DecodedReply would make std::get
    // throw std::bad_variant_access until it has its own branch.
    return SettingsFields(std::get<DeviceSettings>(decoded), true);
}

std::string SpacedHex(const std::uint8_t* bytes, std::size_t count)
{
    const std::string groups = HexGroups(bytes, count);
    return groups.empty() ? groups : groups.substr(1);
}

void Output::Write(std::string_view text)
{
    if (text.empty())
        return;
    if (buffer != nullptr) {
        buffer->append(text);
        return;
    }
    // Cleared so that an old error is not reported for this write. The flush matters because a
    // full disk may show up only when buffered bytes leave.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if ((!written || !flushed) && strict) {
        // errno is saved before clearerr, which resets the stream's sticky error flag so that a
        // later write starts afresh.
        const int error = errno;
        std::clearerr(stream);
        throw WriteError(std::string("write error: ") + (error != 0 ? std::strerror(error) : "output failed"));
    }
}

// The prefixes are added first, so the whole text still goes out in a single write.
void Output::Write(std::string_view text, Severity severity) { Write(WithSeverity(text, severity, journal)); }

} // namespace movara::cli
