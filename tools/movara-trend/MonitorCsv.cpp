/*
 * Turns the bytes of a monitor log into readings, and readings back into rows. Feed() and Finish()
 * cut the bytes into lines and pass them to Line(), which first settles the column layout from the
 * header, then checks a row field by field and appends a reading only when all of it has passed.
 * What fails goes into the reader's error list, which TakeErrors() empties. The layout, the line
 * count and the unfinished line live in the reader, so one reader belongs to one log, fed from its
 * start.
 */
#include "MonitorCsv.h"

#include "Options.h"
#include "TextConv.h"

#include <charconv>
#include <ctime>

namespace movara::trend {
namespace {

// Reads exactly n digits at a fixed place, with no sign or space allowed. The bounds are checked
// here, so ParseTime() may ask for a field before it knows the text is long enough.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value)
{
    if (at + n > s.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int y, int m, int d)
{
    // Counting years from March puts the leap day last, so the days before it fall alike in every
    // year. January and February therefore belong to the year before: 1970-01-01 becomes year
    // 1969, day 306.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 is the count at 1970-01-01. For that date
    // the era is 4 and doe is 135080, so 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The month must already be 1 to 12, since it indexes the table; ParseTime() tests it earlier in
// the same condition.
int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// A valid UTF-8 sequence throughout; the offset of the first bad byte otherwise.
std::optional<std::size_t> BadUtf8At(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII, and a lead byte above 0xF4 would
        // pass the last code point, U+10FFFF.
        if (more < 0 || c == 0xC0 || c == 0xC1 || c > 0xF4)
            return i;
        for (int k = 1; k <= more; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 0x2)
                return i;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return std::nullopt;
}

// Gives one field more than there are commas, empty ones included, so ",,timeout" yields three and
// an empty line one. The fields are views into the line and last no longer than its text.
std::vector<std::string_view> SplitCommas(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return fields;
        start = comma + 1;
    }
}

// A user's text as the CLI's messages quote it.
std::string Quoted(std::string_view text) { return "'" + cli::Shown(text) + "'"; }

} // namespace

std::optional<std::int64_t> ParseTime(std::string_view s, bool localOk)
{
    int y, mo, d, h, mi, sec;
    if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-'
        || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, h) || s[13] != ':'
        || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for a leap second; the sums below carry it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    std::size_t at = 19;
    int ms = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        // The first three digits count and later ones are dropped, because scale runs 100, 10, 1,
        // 0: ".97" gives 970 ms and ".9736" gives 973.
        int scale = 100;
        const std::size_t first = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            ms += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first)
            return std::nullopt;
    }
    const std::string_view zone = s.substr(at);
    if (zone.empty()) {
        if (!localOk)
            return std::nullopt;
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = sec;
        // A negative value has mktime() work out for itself whether summer time applied at that
        // moment.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1))
            return std::nullopt;
        return static_cast<std::int64_t>(t) * 1000 + ms;
    }
    int offsetMinutes = 0;
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':'
            || !Digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    // A zone east of UTC is ahead of it, so the offset is subtracted: 15:42:23 at +01:00 becomes
    // 14:42:23 UTC.
    const std::int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offsetMinutes * 60;
    return seconds * 1000 + ms;
}

std::string FormatTime(std::int64_t ms)
{
    // Rounds down rather than toward zero, so the milliseconds stay 0 to 999 before 1970 too: -1
    // ms is second -1 plus 999 ms.
    const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<std::int64_t>(t) * 1000);
    std::tm local{};
    localtime_r(&t, &local);
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milli,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::optional<std::int32_t> ParseTenths(std::string_view s)
{
    // The sign is kept apart until the end, since the whole part of "-0.5" is 0 and could not
    // carry it; the result is -5.
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    // Six characters at most keep the value within 32 bits after the multiplication: 999999.9
    // becomes 9999999. A point needs exactly one digit after it, so "23." is refused.
    if (whole.empty() || whole.size() > 6 || (point != std::string_view::npos && fraction.size() != 1))
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc() || end != whole.data() + whole.size())
        return std::nullopt;
    value *= 10;
    if (!fraction.empty()) {
        if (fraction[0] < '0' || fraction[0] > '9')
            return std::nullopt;
        value += fraction[0] - '0';
    }
    return negative ? -value : value;
}

std::string BadLine::Describe() const { return "line " + std::to_string(line) + ": " + message; }

std::vector<Reading> MonitorCsvReader::Feed(std::string_view bytes)
{
    std::vector<Reading> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            pending.append(bytes.substr(start));
            return out;
        }
        // A line that lies whole within these bytes is read in place; one begun in an earlier call
        // has to be joined first.
        if (pending.empty()) {
            Line(bytes.substr(start, end - start), out, false);
        } else {
            pending.append(bytes.substr(start, end - start));
            const std::string line = std::move(pending);
            pending.clear();
            Line(line, out, false);
        }
        start = end + 1;
    }
}

std::vector<Reading> MonitorCsvReader::Finish()
{
    std::vector<Reading> out;
    if (!pending.empty()) {
        const std::string line = std::move(pending);
        pending.clear();
        // A complete row is accepted as usual here; only a complaint gains the words about the
        // missing line end.
        Line(line, out, true);
    }
    return out;
}

std::vector<BadLine> MonitorCsvReader::TakeErrors()
{
    std::vector<BadLine> taken;
    taken.swap(errors);
    return taken;
}

void MonitorCsvReader::Line(std::string_view line, std::vector<Reading>& out, bool cutShort)
{
    // Counts blank and ignored lines too, so the numbers in messages match the lines of the file.
    ++lineNumber;
    // A log that went through a spreadsheet or a Windows editor may end its lines with CR LF.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto bad = [&](std::string message) {
        if (cutShort)
            message = "cut short (no line end): " + message;
        errors.push_back({lineNumber, std::move(message)});
    };
    if (line.empty() || columns == Columns::NotALog)
        return;
    // Runs before the text is compared or quoted, so a message about a bad byte gives its value
    // and place instead of showing the line.
    if (const std::optional<std::size_t> at = BadUtf8At(line)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(line[*at]));
        const std::string what = std::string("not UTF-8 text (byte ") + hex + " at column " + std::to_string(*at + 1) + ")";
        if (columns == Columns::Unknown) {
            bad("not a log of movara-cli monitor --csv: " + what);
            columns = Columns::NotALog;
            return;
        }
        bad(what);
        return;
    }
    if (columns == Columns::Unknown) {
        if (line == CsvHeader(false).substr(0, CsvHeader(false).size() - 1)) {
            columns = Columns::Single;
            return;
        }
        if (line == CsvHeader(true).substr(0, CsvHeader(true).size() - 1)) {
            columns = Columns::WithAddress;
            return;
        }
        bad("not a log of movara-cli monitor --csv: expected the header " + Quoted("time,temperature,humidity,status")
            + " or " + Quoted("time,address,temperature,humidity,status") + ", not " + Quoted(line));
        columns = Columns::NotALog;
        return;
    }
    const std::vector<std::string_view> f = SplitCommas(line);
    const bool named = columns == Columns::WithAddress;
    const std::size_t expected = named ? 5 : 4;
    if (f.size() != expected) {
        bad(std::to_string(f.size()) + " fields where " + std::to_string(expected) + " belong: " + Quoted(line));
        return;
    }
    Reading r;
    const std::optional<std::int64_t> time = ParseTime(f[0], false);
    if (!time) {
        bad("not a time with its offset: " + Quoted(f[0]));
        return;
    }
    r.ms = *time;
    // Index of the next field: an address, when there is one, moves the last three from 1..3 to
    // 2..4.
    std::size_t i = 1;
    if (named) {
        const std::string_view a = f[i++];
        const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), r.address);
        if (ec != std::errc() || end != a.data() + a.size() || r.address < 0 || r.address > 255) {
            bad("not an address 0..255: " + Quoted(a));
            return;
        }
    }
    const std::string_view temperature = f[i], humidity = f[i + 1], status = f[i + 2];
    // The status decides how the values are read: both are required for "ok" and both must be
    // empty otherwise.
    if (status == "ok") {
        const std::optional<std::int32_t> t = ParseTenths(temperature), h = ParseTenths(humidity);
        if (!t || !h) {
            bad("not a reading in tenths: " + Quoted(!t ? temperature : humidity));
            return;
        }
        r.temperature = *t;
        r.humidity = *h;
    } else {
        if (status == "timeout") {
            r.status = Reading::Timeout;
        } else if (status == "disconnected") {
            r.status = Reading::Disconnected;
        } else if (status.substr(0, 10) == "exception ") {
            // The rest must be a number to its last character: "exception 2" leaves "2", while
            // "exception 2x" is refused.
            const std::string_view code = status.substr(10);
            const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), r.exceptionCode);
            if (ec != std::errc() || end != code.data() + code.size() || r.exceptionCode < 0 || r.exceptionCode > 255) {
                bad("not an exception code 0..255: " + Quoted(code));
                return;
            }
            r.status = Reading::Exception;
        } else {
            bad("unknown status " + Quoted(status) + " (ok, timeout, exception CODE or disconnected)");
            return;
        }
        if (!temperature.empty() || !humidity.empty()) {
            bad("values beside the status " + Quoted(status));
            return;
        }
    }
    out.push_back(r);
}

std::string CsvHeader(bool withAddress)
{
    return withAddress ? "time,address,temperature,humidity,status\n" : "time,temperature,humidity,status\n";
}

// Writes rows that Line() can read back: a failed reading leaves its two value fields empty rather
// than dropping them, so the field count holds.
std::string CsvRow(const Reading& r, bool withAddress)
{
    std::string row = FormatTime(r.ms);
    if (withAddress)
        row += "," + std::to_string(r.address);
    switch (r.status) {
    case Reading::Ok:
        return row + "," + FormatTenths(r.temperature, '.') + "," + FormatTenths(r.humidity, '.') + ",ok\n";
    case Reading::Timeout:
        return row + ",,,timeout\n";
    case Reading::Exception:
        return row + ",,,exception " + std::to_string(r.exceptionCode) + "\n";
    case Reading::Disconnected:
        break;
    }
    return row + ",,,disconnected\n";
}

} // namespace movara::trend
