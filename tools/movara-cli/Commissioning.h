#pragma once

// The arithmetic and the choices behind scan, write --verify and calibrate, free of any port:
// which line settings to try and in what order, how long each attempt may take on the wire,
// what a calibration becomes and whether readings are steady enough to base it on.

#include "Frames.h"
#include "Options.h"
#include "Output.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movara::cli {

// One of the device's line settings, by the indexes the device stores.
struct LineSetting {
    int baudIndex = 3;
    int parityIndex = 0;
    bool operator==(const LineSetting&) const = default;
};

std::string Describe(const LineSetting& s); // "9600 N 8 1"

// The settings to try, most likely first: no parity before even before odd, and within each
// parity 9600 first, then the faster rate, then the slower ones from the fastest down.
std::vector<LineSetting> SweepOrder(const std::vector<int>& baudIndexes, const std::vector<int>& parityIndexes);

// scan's --baud, --parity and --address (the line's vocabulary, LineVocabulary.h): "all" or a
// list of rates, "all" or a list of N, O, E, and a list of device addresses (1..247).
std::vector<int> ParseBaudList(std::string_view text);
std::vector<int> ParseParityList(std::string_view text);
std::vector<std::uint8_t> ParseAddressList(std::string_view text);

// How long one attempt may take: the request and its reply on the wire (characters of 11
// bits, the longest framing), plus the time the device may take to turn round, in whole ms.
int AttemptWaitMs(int baudRate, int requestBytes, int replyBytes, int turnaroundMs);

// Frame lengths on the wire.
constexpr int kRequestBytes = 8;
constexpr int kFindReplyBytes = 7;
constexpr int kSettingsReplyBytes = 17;

// The fields a write sets, written against read back: one line per field that differs, as
// "temperature-calibration: wrote 1.5, read 1.0". Empty when they match.
std::vector<std::string> WrittenVersusRead(const DeviceSettings& written, const DeviceSettings& read);

// Readings in tenths, as the device sends them.
struct ReadingStats {
    double mean = 0;        // in tenths
    std::int32_t spread = 0; // largest minus smallest, in tenths
};
ReadingStats StatsOf(const std::vector<std::int32_t>& tenths);

// A spread larger than maxSpread (in degrees or percent) is not steady.
bool SteadyEnough(const ReadingStats& stats, double maxSpread);

// old + (reference - mean), rounded to the nearest tenth; nothing when the result leaves the
// register's range (-3276.8 .. 3276.7).
std::optional<std::int16_t> NewCalibration(std::int16_t oldTenths, double meanTenths, double reference);

// Whether a mean (in tenths) lies within 0.1 of the reference.
bool WithinATenth(double meanTenths, double reference);

// A mean of readings, which has more digits than a single one: "23.45".
std::string FormatMean(double meanTenths);

// A duration for the progress line: "12.3 s".
std::string FormatSeconds(std::int64_t ms);

// What scan is asked to do, converted before the port is touched.
struct ScanOptions {
    std::vector<LineSetting> settings; // in the order to try
    std::vector<std::uint8_t> addresses; // empty: ask address 255
    bool all = false;                    // go on after the first device
    int turnaroundMs = 100;
};
ScanOptions ScanOptionsFrom(const ParsedArgs& parsed);

// What calibrate is asked to do.
struct CalibrateOptions {
    double temperatureReference = 0;
    std::optional<double> humidityReference;
    int samples = 10;
    int intervalMs = 1000;
    double maxSpread = 0.3;
    int settleMs = 200;
    bool yes = false;
};
CalibrateOptions CalibrateOptionsFrom(const ParsedArgs& parsed);

// Whether `written` names settings the line can follow (address 1..247, indexes in the lists).
// Throws UsageError otherwise.
void CheckFollowable(const DeviceSettings& written);

// --settle MS of write --verify and calibrate.
int SettleOption(const ParsedArgs& parsed);

} // namespace movara::cli
