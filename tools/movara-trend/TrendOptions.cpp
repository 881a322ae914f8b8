/*
 * Turns the command line into a TrendArgs or throws a UsageError with the one line to print.
 * ParseTrendArgs matches the arguments against a table made of the trend's own options and the
 * CLI's line options, settles the mode, refuses options that do not belong to it, and converts the
 * values. The help text lists its options from the same two tables, so an option added to a table
 * is both accepted and listed. The defaults of the steadiness rule come from calibrate, not from
 * numbers written here.
 */
#include "TrendOptions.h"

#include "Cli.h"
#include "Live.h"
#include "MonitorCsv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace movara::trend {
namespace {

using cli::OptionInfo;
using cli::UsageError;

// The help texts for --samples and --max-spread print the values of DefaultSteadyRule, so they
// follow when calibrate's defaults change. The other defaults named here are plain text and must
// be kept in step with TrendArgs by hand.
std::vector<OptionInfo> OwnOptions()
{
    const SteadyRule rule = DefaultSteadyRule();
    char spread[32];
    std::snprintf(spread, sizeof spread, "%.1f", rule.maxSpread);
    return {
        {"--plot", true, "FILE.csv", "draw the log into a picture without a window (needs -o)"},
        {"-o", true, "OUT", "with --plot: the picture to write, OUT.png or OUT.svg"},
        {"--size", true, "WxH", "with --plot: the picture's size in pixels (default 1000x600)"},
        {"--from", true, "T", "with --plot: start at time T, e.g. 2026-12-24T15:40:00 (local) or with its offset"},
        {"--to", true, "T", "with --plot: end at time T (default the last reading)"},
        {"--samples", true, "N", "readings in the steadiness band, as calibrate's (default "
                                     + std::to_string(rule.samples) + ")"},
        {"--max-spread", true, "X", std::string("largest spread of steady readings, as calibrate's (default ") + spread + ")"},
        {"--reference", true, "X", "draw the reference temperature X in degrees C"},
        {"--lang", true, "zh|en", kUiLanguageHelp},
        {"--interval", true, "S", "live: seconds from one reading's start to the next (0.1..86400, default 1)"},
        {"--help", false, "", "print this help and exit"},
        {"-h", false, "", "the same as --help"},
        {"--version", false, "", "print the version and exit"},
    };
}

// The CLI's line options, all but --json (the trend prints no readings).
std::vector<OptionInfo> LineOptions()
{
    std::vector<OptionInfo> line;
    for (const OptionInfo& o : cli::LineOptionGroup().options) {
        if (o.name != "--json")
            line.push_back(o);
    }
    line.push_back(cli::AddressOption(true));
    return line;
}

// The option's name is passed along so that one converter can serve --from and --to and still say
// which of them was wrong.
std::int64_t TimeOption(const std::string& name, const std::string& text)
{
    const std::optional<std::int64_t> t = ParseTime(text, true);
    if (!t)
        throw UsageError(name + " must be a time such as 2026-12-24T15:40:00 or 2026-12-24T15:40:00+01:00, not '"
                         + cli::Shown(text) + "'");
    return *t;
}

double DecimalOption(const std::string& name, const std::string& text, double low, double high)
{
    const long double v = cli::ToFloat(text);
    // Written as a negated "inside the range" so that NaN, which fails both comparisons, is
    // refused too; testing v < low || v > high would let it through.
    if (!(v >= low && v <= high)) {
        char range[96];
        std::snprintf(range, sizeof range, " must be between %g and %g, not ", low, high);
        // For --interval 0 the line reads "--interval must be between 0.1 and 86400, not 0".
        throw UsageError(name + range + cli::Shown(text));
    }
    return static_cast<double>(v);
}

} // namespace

// The first fault found is thrown, so the order of the checks decides which complaint a command
// line with several faults gets.
TrendArgs ParseTrendArgs(const std::vector<std::string>& args)
{
    std::vector<OptionInfo> accepted = OwnOptions();
    const std::vector<OptionInfo> line = LineOptions();
    accepted.insert(accepted.end(), line.begin(), line.end());
    TrendArgs a;
    a.parsed = cli::ParseOptions(args, 0, accepted);
    const cli::ParsedArgs& p = a.parsed;
    // Help and version return before the mode is checked, so --help beside a conflicting --plot
    // and --port still prints the help.
    if (p.Has("--help") || p.Has("-h")) {
        a.mode = TrendArgs::Mode::Help;
        return a;
    }
    if (p.Has("--version")) {
        a.mode = TrendArgs::Mode::Version;
        return a;
    }
    const bool live = p.Has("--port");
    const std::string* plot = p.Find("--plot");
    if (plot && live)
        throw UsageError("--plot draws a log; it cannot be combined with --port");
    // A log may be named without an option only for the window that follows it; --plot brings its
    // own file name and --port needs none. With "a.csv b.csv" the complaint names b.csv, the last
    // one.
    if (p.positionals.size() > 1 || (!p.positionals.empty() && (plot || live)))
        throw UsageError("one log at a time: unexpected '" + cli::Shown(p.positionals.back()) + "'");
    // Plot and live exclude each other by now, so the order of these two tests does not matter.
    a.mode = plot ? TrendArgs::Mode::Plot : live ? TrendArgs::Mode::Live : TrendArgs::Mode::File;
    if (a.mode == TrendArgs::Mode::File) {
        if (p.positionals.empty())
            throw UsageError("give a log (FILE.csv), --plot FILE.csv -o OUT.png, or --port PORT; see --help");
        a.file = p.positionals.front();
    }
    if (plot) {
        a.file = *plot;
        const std::string* out = p.Find("-o");
        if (out == nullptr || out->empty())
            throw UsageError("--plot needs -o OUT.png or -o OUT.svg");
        // Compares the end of the name in lower case, so OUT.PNG passes as .png. The length is
        // checked first because the subtraction below is unsigned and would wrap for a name
        // shorter than the suffix. The unsigned char parameter keeps bytes above 127 from reaching
        // tolower as negative values, which it does not accept.
        const auto endsWith = [&](const char* suffix) {
            const std::string s = suffix;
            if (out->size() < s.size())
                return false;
            std::string tail = out->substr(out->size() - s.size());
            std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
            return tail == s;
        };
        if (!endsWith(".png") && !endsWith(".svg"))
            throw UsageError("-o must name a .png or .svg file, not '" + cli::Shown(*out) + "'");
        a.output = *out;
        if (const std::string* t = p.Find("--size")) {
            int w = 0, h = 0;
            char x = 0, extra = 0;
            // The fourth conversion is there to catch trailing text: "1000x600" fills three fields
            // and passes, while "1000x600px" fills four and is refused.
            if (std::sscanf(t->c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 200 || h < 150
                || w > 10000 || h > 10000)
                throw UsageError("--size must be WxH, from 200x150 to 10000x10000, not '" + cli::Shown(*t) + "'");
            a.width = w;
            a.height = h;
        }
        if (const std::string* t = p.Find("--from"))
            a.from = TimeOption("--from", *t);
        if (const std::string* t = p.Find("--to"))
            a.to = TimeOption("--to", *t);
        // Either end may be given alone, so they are compared only when both are there. Equal
        // times are refused as well, since they leave no width to draw.
        if (a.from && a.to && *a.to <= *a.from)
            throw UsageError("--to must come after --from");
    } else {
        // Refused rather than ignored, so that nobody expects a cut or a picture from a window.
        for (const char* only : {"-o", "--size", "--from", "--to"}) {
            if (p.Has(only))
                throw UsageError(std::string(only) + " is an option of --plot");
        }
    }
    // The check runs over the line table itself, so a new line option is covered without a change
    // here. --interval is tested apart because it belongs to the trend's own table.
    if (!live) {
        for (const OptionInfo& o : line) {
            if (p.Has(o.name))
                throw UsageError(o.name + " is a line option; it needs --port");
        }
        if (p.Has("--interval"))
            throw UsageError("--interval is for the live window; it needs --port");
    } else {
        // The live mode only means that --port was present; its value can still be empty.
        if (p.Find("--port")->empty())
            throw UsageError("--port PORT is required");
        a.addresses = cli::Addresses(p, Allowed::Devices | Allowed::Find, true); // as monitor takes them
        // Seconds become whole milliseconds: 2.5 gives 2500. The upper limit of 86400 s gives
        // 86400000, which still fits an int.
        if (const std::string* t = p.Find("--interval"))
            a.intervalMs = static_cast<int>(std::llround(DecimalOption("--interval", *t, 0.1, 86400) * 1000));
        // The live layer's own conversion, so a bad rate or timeout is refused before the window opens.
        (void)cli::LineOptionsFrom(p);
    }
    // The options from here on hold for the log window, the plot and the live window alike. One
    // that is left out keeps the default set in TrendArgs.
    if (const std::string* t = p.Find("--samples"))
        a.rule.samples = cli::IntOption("--samples", *t, 1);
    // The upper limit equals the distance between the two ends of the --reference range below:
    // 3276.7 - (-3276.8) = 6553.5.
    if (const std::string* t = p.Find("--max-spread"))
        a.rule.maxSpread = DecimalOption("--max-spread", *t, 0, 6553.5);
    if (const std::string* t = p.Find("--lang")) {
        a.lang = ParseUiLanguage(QString::fromStdString(*t));
        if (!a.lang)
            throw UsageError("--lang must be zh or en, not '" + cli::Shown(*t) + "'");
    }
    if (const std::string* t = p.Find("--reference"))
        a.reference = DecimalOption("--reference", *t, -3276.8, 3276.7);
    return a;
}

// The option lists are generated, but the usage lines at the top and the exit statuses at the end
// are written by hand and need their own edit when an option or a status changes.
std::string TrendUsage()
{
    std::vector<OptionInfo> own = OwnOptions();
    return "Usage: movara-trend FILE.csv [--samples N] [--max-spread X] [--reference X]\n"
           "       movara-trend --plot FILE.csv -o OUT.png|OUT.svg [--size WxH] [--from T] [--to T]\n"
           "       movara-trend --port PORT [--address LIST] [--interval S] [LINE OPTIONS]\n"
           "       movara-trend --help | --version\n"
           "\n"
           "A trend chart of Movara transmitters: temperature in degrees C and relative humidity in %\n"
           "over time, one line per device. A log written by movara-cli monitor --csv is shown in a\n"
           "window and followed while it grows; --plot draws it into a PNG or SVG file without a\n"
           "display; --port polls the devices live. A reading that did not come (timeout, exception,\n"
           "disconnected) leaves a gap in the line. The band over the last N readings is marked\n"
           "\"steady\" when their spread is within calibrate's limit.\n"
           "\n"
           "In the window: the mouse wheel zooms the time axis, a drag pans it, a double click\n"
           "follows the latest readings again; hovering shows the nearest reading. Export the\n"
           "picture as PNG or SVG, or the readings shown as CSV.\n"
           "\n"
           "The texts of the window and of the pictures are in Chinese or English, as the window of\n"
           "movara-tool chooses. " + std::string(kUiLanguageDefaultHelp) + "\n"
           "Options:\n"
           + cli::OptionLines(own) + "\nLine options (with --port):\n" + cli::OptionLines(LineOptions())
           + "\nExit status: 0 success, 1 the log or the picture could not be read or written, 2 bad usage,\n"
             "3 no reading to draw (the picture is written all the same), 4 the port could not be opened,\n"
             "130 closed by SIGINT, 143 closed by SIGTERM (the port released first).\n";
}

} // namespace movara::trend
