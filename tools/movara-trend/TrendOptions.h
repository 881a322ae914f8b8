#pragma once

// The command line of movara-trend: a log in a window, a log drawn into a file, or the line
// polled live in a window. Converted in full before a file, a display or a port is touched.

#include "Options.h"
#include "Steady.h"
#include "UiLanguage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movara::trend {

struct TrendArgs {
    enum class Mode { Help, Version, File, Plot, Live } mode = Mode::Help;
    std::string file;   // the log (File, Plot)
    std::string output; // the picture (Plot)
    int width = 1000, height = 600;
    std::optional<std::int64_t> from, to;
    SteadyRule rule = DefaultSteadyRule();
    std::optional<double> reference;
    std::optional<TUiLanguage> lang; // --lang; else the locale decides
    // Live: the line options as parsed, for the live layer to convert.
    cli::ParsedArgs parsed;
    std::vector<std::uint8_t> addresses;
    int intervalMs = 1000;
};

// Throws cli::UsageError with the one line to print.
TrendArgs ParseTrendArgs(const std::vector<std::string>& args);
std::string TrendUsage();

} // namespace movara::trend
