#include "Output.h"

#include "TextConv.h"

#include <cerrno>
#include <cstring>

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

std::string RenderJson(const Record& record)
{
    std::string out = "{";
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += JsonQuote(record[i].key) + ": "
               + (record[i].text ? JsonQuote(record[i].value) : record[i].value);
    }
    out += "}\n";
    return out;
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
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if ((!written || !flushed) && strict) {
        const int error = errno;
        std::clearerr(stream);
        throw WriteError(std::string("write error: ") + (error != 0 ? std::strerror(error) : "output failed"));
    }
}

} // namespace movara::cli
