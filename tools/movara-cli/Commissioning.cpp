#include "Commissioning.h"

#include "TextConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace movara::cli {
namespace {

// Likelihood ranks: the factory setting first, then the faster rate (cheap to try), then the
// slower ones; parity by how often installations use it.
constexpr int kBaudRank[5] = {4, 3, 2, 0, 1}; // 1200, 2400, 4800, 9600, 19200
constexpr int kParityRank[3] = {0, 2, 1};     // N, O, E

std::vector<std::string_view> SplitCommas(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos)
            return parts;
        start = comma + 1;
    }
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::int32_t AddressIn(std::string_view part, std::string_view whole)
{
    std::int32_t value = 0;
    try {
        value = TextToInt(part);
    } catch (const ConversionError&) {
        throw UsageError("--address must be a list such as 1,5,9-12 or find, not " + Quoted(whole));
    }
    if (value < 1 || value > 247)
        throw UsageError("--address: " + std::string(part) + " is outside 1..247");
    return value;
}

} // namespace

int BaudRateOf(int baudIndex) { return std::stoi(kBaudList.at(static_cast<std::size_t>(baudIndex))); }

char ParityLetterOf(int parityIndex) { return "NOE"[std::clamp(parityIndex, 0, 2)]; }

std::string Describe(const LineSetting& s)
{
    return std::string(kBaudList.at(static_cast<std::size_t>(s.baudIndex))) + " "
           + kParityList.at(static_cast<std::size_t>(s.parityIndex));
}

std::vector<LineSetting> SweepOrder(const std::vector<int>& baudIndexes, const std::vector<int>& parityIndexes)
{
    std::vector<LineSetting> order;
    for (int p : parityIndexes) {
        for (int b : baudIndexes)
            order.push_back({b, p});
    }
    std::stable_sort(order.begin(), order.end(), [](const LineSetting& a, const LineSetting& b) {
        if (a.parityIndex != b.parityIndex)
            return kParityRank[a.parityIndex] < kParityRank[b.parityIndex];
        return kBaudRank[a.baudIndex] < kBaudRank[b.baudIndex];
    });
    return order;
}

std::vector<int> ParseBaudList(std::string_view text)
{
    std::vector<bool> chosen(kBaudList.size(), false);
    if (text == "all")
        chosen.assign(kBaudList.size(), true);
    else {
        for (std::string_view part : SplitCommas(text)) {
            const auto it = std::find(kBaudList.begin(), kBaudList.end(), part);
            if (it == kBaudList.end())
                throw UsageError("--baud must be all or a list of 1200, 2400, 4800, 9600, 19200, not "
                                 + Quoted(text));
            chosen[static_cast<std::size_t>(it - kBaudList.begin())] = true;
        }
    }
    std::vector<int> indexes;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i])
            indexes.push_back(static_cast<int>(i));
    }
    return indexes;
}

std::vector<int> ParseParityList(std::string_view text)
{
    std::vector<bool> chosen(kParityList.size(), false);
    if (text == "all")
        chosen.assign(kParityList.size(), true);
    else {
        for (std::string_view part : SplitCommas(text)) {
            const char c = part.size() == 1 ? static_cast<char>(part[0] & ~0x20) : '?';
            const char* at = c == '?' ? nullptr : std::strchr("NOE", c);
            if (at == nullptr)
                throw UsageError("--parity must be all or a list of N, O, E, not " + Quoted(text));
            chosen[static_cast<std::size_t>(at - "NOE")] = true;
        }
    }
    std::vector<int> indexes;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i])
            indexes.push_back(static_cast<int>(i));
    }
    return indexes;
}

std::vector<std::uint8_t> ParseAddressList(std::string_view text)
{
    std::vector<std::uint8_t> addresses;
    std::vector<bool> seen(248, false);
    auto add = [&](std::int32_t a) {
        if (!seen[static_cast<std::size_t>(a)]) {
            seen[static_cast<std::size_t>(a)] = true;
            addresses.push_back(static_cast<std::uint8_t>(a));
        }
    };
    for (std::string_view part : SplitCommas(text)) {
        // A dash after the first character is a range; a leading one is a sign.
        const std::size_t dash = part.find('-', 1);
        if (dash == std::string_view::npos) {
            add(AddressIn(part, text));
            continue;
        }
        const std::int32_t first = AddressIn(part.substr(0, dash), text);
        const std::int32_t last = AddressIn(part.substr(dash + 1), text);
        if (last < first)
            throw UsageError("--address: the range " + std::string(part) + " runs backwards");
        for (std::int32_t a = first; a <= last; ++a)
            add(a);
    }
    return addresses;
}

std::int64_t WireMicros(int baudRate, int characters)
{
    return (static_cast<std::int64_t>(characters) * 11 * 1000000 + baudRate - 1) / baudRate;
}

int AttemptWaitMs(int baudRate, int requestBytes, int replyBytes, int turnaroundMs)
{
    const std::int64_t wire = WireMicros(baudRate, requestBytes + replyBytes);
    return static_cast<int>((wire + 999) / 1000) + turnaroundMs;
}

std::vector<std::string> WrittenVersusRead(const DeviceSettings& written, const DeviceSettings& read)
{
    std::vector<std::string> lines;
    const Record w = SettingsFields(written, false);
    const Record r = SettingsFields(read, false);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].value != r[i].value)
            lines.push_back(w[i].key + ": wrote " + w[i].value + ", read " + r[i].value);
    }
    return lines;
}

ReadingStats StatsOf(const std::vector<std::int32_t>& tenths)
{
    ReadingStats stats;
    if (tenths.empty())
        return stats;
    double sum = 0;
    for (std::int32_t t : tenths)
        sum += t;
    stats.mean = sum / static_cast<double>(tenths.size());
    const auto [low, high] = std::minmax_element(tenths.begin(), tenths.end());
    stats.spread = *high - *low;
    return stats;
}

bool SteadyEnough(const ReadingStats& stats, double maxSpread)
{
    // The readings are whole tenths; the margin keeps 0.3 from reading as 2.9999 tenths.
    return stats.spread <= maxSpread * 10 + 1e-6;
}

std::optional<std::int16_t> NewCalibration(std::int16_t oldTenths, double meanTenths, double reference)
{
    const double exact = oldTenths + (reference * 10 - meanTenths);
    if (!std::isfinite(exact))
        return std::nullopt;
    // Half a tenth rounds away from zero; the small margin keeps 0.05 typed as a decimal from
    // falling just short of it.
    const double rounded = std::round(exact + (exact < 0 ? -1e-9 : 1e-9));
    if (rounded < -32768 || rounded > 32767)
        return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

bool WithinATenth(double meanTenths, double reference)
{
    return std::fabs(meanTenths - reference * 10) <= 1 + 1e-6;
}

std::string FormatMean(double meanTenths)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", meanTenths / 10);
    return text;
}

std::string FormatSeconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

ScanOptions ScanOptionsFrom(const ParsedArgs& parsed)
{
    ScanOptions o;
    const std::string* baud = parsed.Find("--baud");
    const std::string* parity = parsed.Find("--parity");
    o.settings = SweepOrder(ParseBaudList(baud ? *baud : "all"), ParseParityList(parity ? *parity : "all"));
    if (const std::string* t = parsed.Find("--address"); t != nullptr && *t != "find")
        o.addresses = ParseAddressList(*t);
    o.all = parsed.Has("--all");
    if (const std::string* t = parsed.Find("--turnaround"))
        o.turnaroundMs = IntOption("--turnaround", *t, 0);
    return o;
}

namespace {

double DecimalOption(const std::string& name, const std::string& text, double low, double high)
{
    const long double v = TextToFloat(text, '.');
    if (!(v >= low && v <= high))
        throw UsageError(name + " must be between " + FormatTenths(static_cast<std::int32_t>(low * 10), '.')
                         + " and " + FormatTenths(static_cast<std::int32_t>(high * 10), '.') + ", not " + text);
    return static_cast<double>(v);
}

} // namespace

CalibrateOptions CalibrateOptionsFrom(const ParsedArgs& parsed)
{
    CalibrateOptions o;
    const std::string* temperature = parsed.Find("--temperature");
    if (temperature == nullptr)
        throw UsageError("calibrate: --temperature REF is required (the reference instrument's reading)");
    // Anything a register can show: the reading and the calibration are signed tenths.
    o.temperatureReference = DecimalOption("--temperature", *temperature, -3276.8, 3276.7);
    if (const std::string* t = parsed.Find("--humidity"))
        o.humidityReference = DecimalOption("--humidity", *t, 0, 6553.5);
    if (const std::string* t = parsed.Find("--samples"))
        o.samples = IntOption("--samples", *t, 1);
    if (const std::string* t = parsed.Find("--interval"))
        o.intervalMs = static_cast<int>(std::llround(DecimalOption("--interval", *t, 0, 3600) * 1000));
    if (const std::string* t = parsed.Find("--max-spread"))
        o.maxSpread = DecimalOption("--max-spread", *t, 0, 6553.5);
    o.settleMs = SettleOption(parsed);
    o.yes = parsed.Has("--yes");
    return o;
}

void CheckFollowable(const DeviceSettings& written)
{
    if (written.address < 1 || written.address > 247)
        throw UsageError("the line cannot follow the device to address " + std::to_string(written.address) + " (1..247)");
    if (written.baudIndex < 0 || written.baudIndex >= static_cast<int>(kBaudList.size()))
        throw UsageError("the line cannot follow the device to baud index " + std::to_string(written.baudIndex) + " (0..4)");
    if (written.parityIndex < 0 || written.parityIndex >= static_cast<int>(kParityList.size()))
        throw UsageError("the line cannot follow the device to parity index " + std::to_string(written.parityIndex) + " (0..2)");
}

int SettleOption(const ParsedArgs& parsed)
{
    const std::string* t = parsed.Find("--settle");
    return t == nullptr ? 200 : IntOption("--settle", *t, 0);
}

} // namespace movara::cli
