#pragma once

// The rows `movara-cli monitor --csv` writes, read back (and written again for an export):
// "time,temperature,humidity,status" for one device, "time,address,temperature,humidity,status"
// for several. Standard C++ only, so a log of any size is read without Qt in the way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movara::trend {

// One reading of one device. A row whose status is not "ok" carries no values: it is a gap.
struct Reading {
    std::int64_t ms = 0; // since the epoch, UTC
    int address = 0;     // 0 when the log names no address (one device)
    enum Status { Ok, Timeout, Exception, Disconnected } status = Ok;
    int exceptionCode = 0;
    std::int32_t temperature = 0; // tenths of a degree C
    std::int32_t humidity = 0;    // tenths of a percent
    bool operator==(const Reading&) const = default;
};

// "2026-12-24T15:42:23.973+01:00" (the monitor's own form; "Z" and no fraction also). Without
// an offset the time is local when localOk, else refused.
std::optional<std::int64_t> ParseTime(std::string_view text, bool localOk);
// The monitor's form in the local zone, with the offset of that moment.
std::string FormatTime(std::int64_t ms);

// A decimal with at most one digit after the point, as the monitor writes it: "-5.0", "23".
std::optional<std::int32_t> ParseTenths(std::string_view text);

struct BadLine {
    std::int64_t line = 0; // 1-based
    std::string message;   // "line 7: ..." is built by Describe()
    std::string Describe() const;
};

// Reads a log as it grows: Feed() takes whatever bytes came, in any pieces, and keeps an
// unfinished last line until the rest arrives; Finish() says the log has ended. A bad line is
// reported by its number and skipped; the lines after it are kept. A file whose first line is
// not the monitor's header is reported once, and nothing of it is read.
class MonitorCsvReader {
public:
    // Readings complete so far, handed over and forgotten.
    std::vector<Reading> Feed(std::string_view bytes);
    // The unfinished last line, if any, is read as a line of its own (a file saved without a
    // final line end) or reported as cut short.
    std::vector<Reading> Finish();
    std::vector<BadLine> TakeErrors();
    bool HeaderSeen() const { return columns == Columns::Single || columns == Columns::WithAddress; }
    bool NamesAddresses() const { return columns == Columns::WithAddress; }
    std::int64_t LinesRead() const { return lineNumber; }

private:
    void Line(std::string_view line, std::vector<Reading>& out, bool cutShort);

    // NotALog: the first line was no header; the rest is not read, rather than named line by line.
    enum class Columns { Unknown, Single, WithAddress, NotALog } columns = Columns::Unknown;
    std::string pending;
    std::int64_t lineNumber = 0;
    std::vector<BadLine> errors;
};

// A whole row with its line end, in the columns of a log with or without addresses.
std::string CsvHeader(bool withAddress);
std::string CsvRow(const Reading& r, bool withAddress);

} // namespace movara::trend
