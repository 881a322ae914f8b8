#pragma once

// How a result is written: key: value lines, one JSON object a line, CSV rows; and the one place
// where stdout is written, so that every write and flush is checked. Standard C++ only.

#include "Frames.h"
#include "Interpretation.h"

#include <cstdint>
#include <cstdio>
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

private:
    std::FILE* stream = nullptr;
    std::string* buffer = nullptr;
    bool strict = false;
};

} // namespace movara::cli
