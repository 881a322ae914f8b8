#pragma once

// How a result is written: key: value lines, one JSON object a line, CSV rows; and the one place
// where stdout is written, so that every write and flush is checked. Standard C++ only.

#include "Frames.h"
#include "Interpretation.h"
#include "Journal.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace movara::cli {

// One output value. Numbers go into JSON bare, texts quoted.
struct Field {
    std::string key;
    std::string value;
    bool text = false;
};
using Record = std::vector<Field>;

std::string RenderLines(const Record& record); // "key: value\n" per field
std::string RenderJson(const Record& record);  // one object on one line, "\n" at the end
std::string JsonQuote(std::string_view text);

// Values in the window's display forms, "." as separator whatever the locale.
Record FoundAddressFields(const FoundAddress& found);
Record ReadingFields(const MeasurementReading& reading);
Record SettingsFields(const DeviceSettings& settings, bool withVersion);
Record DecodedFields(const DecodedReply& decoded);

// The forms a series of readings takes (monitor): a line each, a CSV row each under a header,
// or one JSON object a line.
enum class Format { Lines, Csv, Json };

// One reading (read, monitor, the published state): values when the device answered, its
// exception code when it refused, neither on a timeout or while the connection to a serial
// server is down.
struct ReadingRow {
    std::string time;  // LocalTimestamp()
    int address = -1;  // the device's address
    const MeasurementReading* reading = nullptr;
    std::optional<int> exception;
    bool disconnected = false; // missed: the connection was down
    bool named = false;        // lines and CSV rows name the address (several on the line)
    std::string name = {};     // from --devices; none when empty
};
// "ok", "exception N", "timeout" or "disconnected", as the rows and the published state say it.
std::string StatusText(const ReadingRow& row);
// The one shape of a reading in JSON, whatever prints or publishes it: time, address, name,
// temperature, humidity, status, every key always there, null where there is no value.
Record ReadingRecord(const ReadingRow& row);
std::string CsvHeader(bool named);
std::string RenderReading(Format format, const ReadingRow& row);

// Now as ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-12-24T16:05:01.123+01:00".
std::string LocalTimestamp();

// One JSON object: compact (the published payloads) or with a blank after each ',' and ':'
// (the lines of --json). Values with text set are quoted, the rest go in as they are (numbers,
// null, nested objects).
std::string JsonObject(const Record& record, bool compact = true);

// Upper-case two-digit hex separated by single spaces: "01 03 00 00 00 02 C4 0B".
std::string SpacedHex(const std::uint8_t* bytes, std::size_t count);

// Output that could not be written (a closed pipe, a full disk); what() is "write error: ...".
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stream the tool writes whole lines to, each in one write followed by a flush, so an
// interrupted run never leaves half a line behind. A strict output (stdout) throws WriteError
// when a write or flush fails; a lenient one (stderr, where a failure has nowhere to be
// reported) goes on. Tests write into a string instead.
class Output {
public:
    Output(std::FILE* stream, bool strict) : stream(stream), strict(strict) {}
    explicit Output(std::string* buffer) : buffer(buffer) {}

    void Write(std::string_view text);
    // The same, each line with the journal's severity prefix when SetJournal(true) was called
    // (stderr is the journal's stream); a plain Write() takes the journal's default, info.
    void Write(std::string_view text, Severity severity);
    void SetJournal(bool on) { journal = on; }

private:
    std::FILE* stream = nullptr;
    std::string* buffer = nullptr;
    bool strict = false;
    bool journal = false;
};

} // namespace movara::cli
