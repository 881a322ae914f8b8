/*
 * Holds a table of command lines, each paired with the exit status and the full text of both
 * output streams it must produce. One function builds the rows on its first call and hands out the
 * same read-only list afterwards, so its callers work from identical data. The rows go from
 * encoding requests, through decoding replies given as one or more chunks, to input that is
 * refused. Because the texts are exact, a change to wording, spacing or number format in the
 * commands means changing rows here.
 */
#pragma once

// Offline commands with their exact output: run in-process against the core and through the
// real binary. Vectors come from the worked examples and an independent CRC computation.

#include <ostream>
#include <string>
#include <vector>

namespace movara::cli::test {

// Rows are filled by position, so the field order matters: swapping out and err would still
// compile, since both are strings, but would exchange the two expectations.
struct OfflineCase {
    const char* name;
    // Each element is one argument, blanks and line breaks included, so '2 ' must arrive with its
    // trailing blank. Integers wider than their field keep the low bits: address 257 is sent as 01
    // and 70000 as 11 70. Calibrations are sent in tenths as signed 16-bit values, so 1.5 becomes
    // 00 0F, -2.0 becomes FF EC and -0.05 becomes zero.
    std::vector<std::string> args; // after the program name
    // 0 also covers decoded frames with an invalid CRC or of kind none, since reporting these is a
    // normal result; 2 marks refused arguments.
    int exitStatus;
    // Decoding prints one block per chunk, with an empty line between blocks. Temperature is
    // signed and humidity unsigned, both in tenths: FF CE reads as -5.0 in the first and 6548.6 in
    // the second. Values appear only if the frame is accepted, a pending request says how to read
    // it and the payload is long enough; otherwise the block ends at the kind line.
    std::string out;
    // Control characters from the input are escaped to keep the message on one line. Where two
    // arguments are bad, the row fixes which is reported: with 1e30 and abc, the text error of the
    // second wins over the range error of the first, so both are parsed before either is
    // converted.
    std::string err; // exact; empty means nothing on stderr
};

// Short CTest names: the row is shown by its name.
inline void PrintTo(const OfflineCase& c, std::ostream* out) { *out << c.name; }

// Being inline, the function and its static table are shared by all source files that include this
// header.
inline const std::vector<OfflineCase>& OfflineCases()
{
    // In the decode rows, assembled is the number of bytes still held after a chunk. Chunks of 3
    // and 6 bytes join into a valid 9-byte reply and the count returns to 0. With 8 and then 1,
    // the last byte is not added, so the count stays at 8. A full-length reply with a bad CRC
    // stays held at 9. An exception from an address other than the expected one still clears the
    // count, but its kind is none.
    static const std::vector<OfflineCase> cases{
        // encode
        {"EncodeFind", {"encode", "find"}, 0, "FF 03 00 64 00 01 D0 0B\n", ""},
        {"EncodeReadData", {"encode", "read-data", "1"}, 0, "01 03 00 00 00 02 C4 0B\n", ""},
        {"EncodeReadSettings", {"encode", "read-settings", "1"}, 0, "01 03 00 64 00 06 84 17\n", ""},
        {"EncodeWriteExample", {"encode", "write-settings", "1", "2", "3", "0", "1.5", "-2.0"}, 0,
         "01 10 00 64 00 05 0A 00 02 00 03 00 00 00 0F FF EC 3E 42\n", ""},
        {"EncodeAddressLowByte", {"encode", "read-data", "257"}, 0, "01 03 00 00 00 02 C4 0B\n", ""},
        {"EncodeHexAddress", {"encode", "read-data", "0x10"}, 0, "10 03 00 00 00 02 C7 4A\n", ""},
        {"EncodeDollarAddress", {"encode", "read-data", "$FF"}, 0, "FF 03 00 00 00 02 D1 D5\n", ""},
        {"EncodeWriteMinusOneAndLow16",
         {"encode", "write-settings", "1", "70000", "-1", "-1", "-0.05", "0"}, 0,
         "01 10 00 64 00 05 0A 11 70 FF FF FF FF 00 00 00 00 11 DE\n", ""},

        // decode
        {"DecodeReadReply", {"decode", "--expect", "1", "--pending", "data", "01 03 04 00 EB 02 30 8B 73"}, 0,
         "frame: 01 03 04 00 EB 02 30 8B 73\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "temperature: 23.5\nhumidity: 56.0\n", ""},
        {"DecodeSplit3And6", {"decode", "--expect=1", "--pending=data", "01 03 04", "00EB02308B73"}, 0,
         "frame: 01 03 04\ncrc: invalid\nassembled: 3\nkind: none\n"
         "\n"
         "frame: 01 03 04 00 EB 02 30 8B 73\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "temperature: 23.5\nhumidity: 56.0\n", ""},
        {"DecodeSplit8And1NeverCompletes", {"decode", "--expect", "1", "--pending", "data", "010304 00EB02308B", "73"}, 0,
         "frame: 01 03 04 00 EB 02 30 8B\ncrc: invalid\nassembled: 8\nkind: none\n"
         "\n"
         "frame: 73\ncrc: invalid\nassembled: 8\nkind: none\n", ""},
        {"DecodeSettings", {"decode", "--expect", "1", "--pending", "settings", "01 03 0C 00 01 00 03 00 00 00 05 FF F6 00 69 5F 74"}, 0,
         "frame: 01 03 0C 00 01 00 03 00 00 00 05 FF F6 00 69 5F 74\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.5\n"
         "humidity-calibration: -1.0\nversion: 0105\n", ""},
        {"DecodeSettingsNegativeVersion", {"decode", "--expect", "1", "--pending", "settings", "01030C00070004 0002FF9C0064FFFF1C78"}, 0,
         "frame: 01 03 0C 00 07 00 04 00 02 FF 9C 00 64 FF FF 1C 78\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "address: 7\nbaud-index: 4\nparity-index: 2\ntemperature-calibration: -10.0\n"
         "humidity-calibration: 10.0\nversion: -0001\n", ""},
        {"DecodeException", {"decode", "--expect", "1", "01 83 02 C0 F1"}, 0,
         "frame: 01 83 02 C0 F1\ncrc: valid\nassembled: 0\nkind: exception\n", ""},
        {"DecodeExceptionOtherAddress", {"decode", "--expect", "2", "01 83 02 C0 F1"}, 0,
         "frame: 01 83 02 C0 F1\ncrc: valid\nassembled: 0\nkind: none\n", ""},
        {"DecodeFindFromFF", {"decode", "--pending", "find", "FF 03 02 00 01 50 50"}, 0,
         "frame: FF 03 02 00 01 50 50\ncrc: valid\nassembled: 0\nkind: read-reply\naddress: 1\n", ""},
        {"DecodeWriteAck", {"decode", "--expect", "$01", "01 10 00 64 00 05 41 D5"}, 0,
         "frame: 01 10 00 64 00 05 41 D5\ncrc: valid\nassembled: 0\nkind: write-ack\n", ""},
        {"DecodeNegativeTemperature", {"decode", "--expect", "1", "--pending", "data", "01 03 04 FF CE 02 30 AA AC"}, 0,
         "frame: 01 03 04 FF CE 02 30 AA AC\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "temperature: -5.0\nhumidity: 56.0\n", ""},
        {"DecodeUnsignedHumidity", {"decode", "--expect", "1", "--pending", "data", "01 03 04 00 EB FF CE 4A 63"}, 0,
         "frame: 01 03 04 00 EB FF CE 4A 63\ncrc: valid\nassembled: 0\nkind: read-reply\n"
         "temperature: 23.5\nhumidity: 6548.6\n", ""},
        {"DecodeNothingPending", {"decode", "--expect", "1", "01 03 04 00 EB 02 30 8B 73"}, 0,
         "frame: 01 03 04 00 EB 02 30 8B 73\ncrc: valid\nassembled: 0\nkind: read-reply\n", ""},
        {"DecodeShortForPending", {"decode", "--expect", "1", "--pending", "data", "01 03 02 00 01 79 84"}, 0,
         "frame: 01 03 02 00 01 79 84\ncrc: valid\nassembled: 0\nkind: read-reply\n", ""},
        {"DecodeBadCrcNoValues", {"decode", "--expect", "1", "--pending", "data", "01 03 04 00 EB 02 30 8B 74"}, 0,
         "frame: 01 03 04 00 EB 02 30 8B 74\ncrc: invalid\nassembled: 9\nkind: none\n", ""},
        {"DecodeEmptyChunk", {"decode", ""}, 0, "frame:\ncrc: invalid\nassembled: 0\nkind: none\n", ""},
        {"DecodeOptionsAfterChunk", {"decode", "01 83 02 C0 F1", "--expect", "1"}, 0,
         "frame: 01 83 02 C0 F1\ncrc: valid\nassembled: 0\nkind: exception\n", ""},

        // bad input: one line on stderr, nothing on stdout, exit 2
        {"BadIntegerAddress", {"encode", "read-data", "zz"}, 2, "",
         "movara-cli: 'zz' is not a valid integer value\n"},
        {"BadIntegerTrailingBlank", {"encode", "write-settings", "1", "2 ", "3", "0", "1.5", "-2.0"}, 2, "",
         "movara-cli: '2 ' is not a valid integer value\n"},
        {"CommaIsNotTheSeparator", {"encode", "write-settings", "1", "2", "3", "0", "1,5", "-2.0"}, 2, "",
         "movara-cli: '1,5' is not a valid floating point value\n"},
        {"CalibrationTooLarge", {"encode", "write-settings", "1", "2", "3", "0", "1e30", "0"}, 2, "",
         "movara-cli: Invalid floating point operation\n"},
        {"BadHumidityAfterTooLargeTemperature",
         {"encode", "write-settings", "1", "2", "3", "0", "1e30", "abc"}, 2, "",
         "movara-cli: 'abc' is not a valid floating point value\n"},
        {"EncodeUnknownRequest", {"encode", "reboot"}, 2, "",
         "movara-cli: encode: unknown request 'reboot' (find, read-data, read-settings, write-settings)\n"},
        {"EncodeMissingAddress", {"encode", "read-data"}, 2, "",
         "movara-cli: encode read-data: expected ADDRESS, got 0 arguments\n"},
        {"EncodeFindTakesNothing", {"encode", "find", "1"}, 2, "",
         "movara-cli: encode find: expected no arguments, got 1 argument\n"},
        {"EncodeNothing", {"encode"}, 2, "",
         "movara-cli: encode: missing request (find, read-data, read-settings, write-settings)\n"},
        {"ChunkNonHex", {"decode", "01 0G"}, 2, "", "movara-cli: invalid chunk '01 0G': 'G' is not a hex digit\n"},
        {"ChunkOddDigits", {"decode", "01 03 04", "013"}, 2, "",
         "movara-cli: invalid chunk '013': odd number of hex digits in '013'\n"},
        {"ChunkSplitByte", {"decode", "0 1"}, 2, "", "movara-cli: invalid chunk '0 1': odd number of hex digits in '0'\n"},
        {"BadTextWithLineBreakStaysOneLine", {"encode", "read-data", "1\n2\r\x01"}, 2, "",
         "movara-cli: '1\\n2\\r\\x01' is not a valid integer value\n"},
        {"DecodeBadExpect", {"decode", "--expect", "one", "01"}, 2, "", "movara-cli: 'one' is not a valid integer value\n"},
        {"DecodeBadPending", {"decode", "--pending", "later", "01"}, 2, "",
         "movara-cli: decode: --pending must be none, find, data or settings, not 'later'\n"},
        {"DecodeUnknownOption", {"decode", "--verbose", "01"}, 2, "", "movara-cli: unknown option '--verbose'\n"},
        {"DecodeMissingValue", {"decode", "01", "--expect"}, 2, "", "movara-cli: option '--expect' needs a value\n"},
        {"DecodeNoChunk", {"decode", "--expect", "1"}, 2, "", "movara-cli: decode: no CHUNK given\n"},
    };
    // The table lives until the program ends, so callers may keep the reference or pointers to its
    // rows.
    return cases;
}

} // namespace movara::cli::test
