/*
 * Turns the options of scan and calibrate into values and does the arithmetic those commands rest
 * on; nothing here keeps state. ScanOptionsFrom parses the lists and puts their combinations in
 * trial order, and CalibrateOptionsFrom brings references and limits into range. Readings stay in
 * tenths from StatsOf through NewCalibration to FormatMean, while a reference or an allowed spread
 * comes in whole units and is multiplied by ten where the two meet.
 */
#include "Commissioning.h"

#include "TextConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace movara::cli {
namespace {

// Likelihood ranks: the factory setting first, then the faster rate (cheap to try), then the
// slower ones; parity by how often installations use it.
constexpr int kBaudRank[5] = {4, 3, 2, 0, 1}; // 1200, 2400, 4800, 9600, 19200
// Each entry is the rank of the parity at that index, not an index itself: O at index 1 has rank
// 2, so it comes after E at index 2 with rank 1.
constexpr int kParityRank[3] = {0, 2, 1};     // N, O, E

} // namespace

std::string Describe(const LineSetting& s)
{
    return std::string(kBaudList.at(static_cast<std::size_t>(s.baudIndex))) + " "
           + kParityList.at(static_cast<std::size_t>(s.parityIndex));
}

// Pairs every parity with every rate, then sorts. Rates {0, 3, 4} with parities {0, 2} give 9600
// N, 19200 N, 1200 N, 9600 E, 19200 E, 1200 E, whatever order the lists had. A duplicate index
// gives duplicate settings, and an empty list gives none. The rank tables are read by plain index,
// so the indexes must already lie in 0..4 and 0..2.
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
    return LineWord("--baud", [text] { return ParseBaudPick(text); });
}

std::vector<int> ParseParityList(std::string_view text)
{
    return LineWord("--parity", [text] { return ParseParityPick(text); });
}

std::vector<std::uint8_t> ParseAddressList(std::string_view text)
{
    return LineWord("--address", [text] { return ParseAddresses(text, Allowed::Devices); });
}

// The wire time is rounded up before the turnaround is added, so the wait is not cut short by a
// fraction. For 8 + 7 characters at 9600, 165 bits take 17.19 ms; that becomes 18, and with a
// turnaround of 100 the wait is 118 ms.
int AttemptWaitMs(int baudRate, int requestBytes, int replyBytes, int turnaroundMs)
{
    const std::int64_t wire = CharactersNs(requestBytes + replyBytes, kSilenceCharacterBits, baudRate);
    return static_cast<int>(CeilMs(wire)) + turnaroundMs;
}

// The two records are paired by position, so SettingsFields must give the same fields in the same
// order for both. The values are compared as rendered text.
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
    // Leaves before the division by zero and before the end iterators of an empty range would be
    // dereferenced. The zero mean and spread look like steady readings to SteadyEnough, so a
    // caller has to tell an empty list apart itself.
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

// Takes the mean as already holding the old calibration, so only the remaining error is added.
// With old 15, mean 234.5 and reference 23.0, exact is 15 + (230 - 234.5) = 10.5, which rounds to
// 11, a calibration of 1.1.
std::optional<std::int16_t> NewCalibration(std::int16_t oldTenths, double meanTenths, double reference)
{
    const double exact = oldTenths + (reference * 10 - meanTenths);
    // A NaN would pass both range comparisons below, as they are false for it, and its conversion
    // to an integer is undefined.
    if (!std::isfinite(exact))
        return std::nullopt;
    // Half a tenth rounds away from zero; the small margin keeps 0.05 typed as a decimal from
    // falling just short of it.
    const double rounded = std::round(exact + (exact < 0 ? -1e-9 : 1e-9));
    if (rounded < -32768 || rounded > 32767)
        return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

// The margin keeps a difference of exactly one tenth inside despite binary fractions: mean 233
// against reference 23.4 counts as within.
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
    // An absent option goes through the same parser as a typed "all", so the default and the
    // explicit word give the same sweep.
    o.settings = SweepOrder(ParseBaudList(baud ? *baud : "all"), ParseParityList(parity ? *parity : "all"));
    // Both "find" and no --address leave the list empty, which stands for asking address 255.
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
    // Written as a negated range test so that a NaN, which fails every comparison, is refused too.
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
    // Seconds become milliseconds by rounding, not truncation: 1.005 * 1000 is slightly below 1005
    // in binary and would otherwise end as 1004. The upper limit gives 3600000, which fits an int.
    if (const std::string* t = parsed.Find("--interval"))
        o.intervalMs = static_cast<int>(std::llround(DecimalOption("--interval", *t, 0, 3600) * 1000));
    if (const std::string* t = parsed.Find("--max-spread"))
        o.maxSpread = DecimalOption("--max-spread", *t, 0, 6553.5);
    o.settleMs = SettleOption(parsed);
    o.yes = parsed.Has("--yes");
    return o;
}

// Tests address, baud and parity in that order and reports the first that fails. Without the range
// test, address 261 would be cut to 5 by the cast and accepted.
void CheckFollowable(const DeviceSettings& written)
{
    // Checked as a whole number first: a register value past 255 is no address at all.
    if (written.address < 0 || written.address > 255 || !IsAllowed(static_cast<std::uint8_t>(written.address), Allowed::Devices))
        throw UsageError("the line cannot follow the device to address " + std::to_string(written.address) + " ("
                         + DescribeAllowed(Allowed::Devices) + ")");
    if (written.baudIndex < 0 || written.baudIndex >= kBaudRateCount)
        throw UsageError("the line cannot follow the device to baud index " + std::to_string(written.baudIndex) + " (0..4)");
    if (!ParityOfIndex(written.parityIndex))
        throw UsageError("the line cannot follow the device to parity index " + std::to_string(written.parityIndex) + " (0..2)");
}

// CalibrateOptionsFrom overwrites settleMs with this result, so the default that counts is the 200
// here.
int SettleOption(const ParsedArgs& parsed)
{
    const std::string* t = parsed.Find("--settle");
    return t == nullptr ? 200 : IntOption("--settle", *t, 0);
}

} // namespace movara::cli
