// The monitor's CSV read back: its own output for one and several devices, status rows, and
// what a damaged log looks like (cut short, bad lines, bytes that are not UTF-8).

#include "MonitorCsv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movara::trend {
namespace {

// Readings as "address:ms-offset:status:temperature:humidity" for compact expectations; times
// are relative to 2026-12-24T15:42:23.000Z.
std::string Shown(const std::vector<Reading>& readings)
{
    // Offsets count in milliseconds from here, so a row of 15:42:24.490 shows as 1490.
    const std::int64_t base = *ParseTime("2026-12-24T15:42:23.000+00:00", false);
    std::string text;
    for (const Reading& r : readings) {
        // The status value is the index, so the names must stand in the order of the enumerators,
        // and a new status needs a name here.
        static const char* names[] = {"ok", "timeout", "exception", "disconnected"};
        text += std::to_string(r.address) + ":" + std::to_string(r.ms - base) + ":" + names[r.status];
        // Values are in tenths: 23.5 shows as 235 and -3.3 as -33. They are shown for good
        // readings only, so what a failed one holds in these fields is not compared.
        if (r.status == Reading::Ok)
            text += ":" + std::to_string(r.temperature) + ":" + std::to_string(r.humidity);
        if (r.status == Reading::Exception)
            text += ":" + std::to_string(r.exceptionCode);
        // The space follows the last reading too, which is why the expected strings end in one.
        text += " ";
    }
    return text;
}

std::string Errors(const std::vector<BadLine>& errors)
{
    std::string text;
    for (const BadLine& b : errors)
        text += b.Describe() + "\n";
    return text;
}

// One log and everything the reader must make of it. Both results are kept as text, so a mismatch
// prints as a readable difference and not as a list of structs.
struct CsvCase {
    const char* name;
    std::string log;
    std::string readings; // as Shown()
    std::string errors;   // as Errors(): each line's number and message
};

class MonitorCsv : public ::testing::TestWithParam<CsvCase> {};

TEST_P(MonitorCsv, ReadsEveryGoodLineAndNamesEveryBadOne)
{
    const CsvCase& c = GetParam();
    MonitorCsvReader reader;
    // Feed cannot know whether a line still without its end is complete, so what Finish returns
    // belongs to the result as well.
    std::vector<Reading> got = reader.Feed(c.log);
    for (const Reading& r : reader.Finish())
        got.push_back(r);
    EXPECT_EQ(Shown(got), c.readings);
    // Errors are taken after Finish, because a last line that was cut short can only be judged
    // once no more text will come.
    EXPECT_EQ(Errors(reader.TakeErrors()), c.errors);

    // The same log in pieces of every size gives the same readings: a growing file is read as
    // it comes.
    for (std::size_t piece : {1u, 2u, 7u, 64u}) {
        // A reader carries a half-read line and its line count from one Feed to the next, so each
        // piece size starts with a new one.
        MonitorCsvReader pieces;
        std::vector<Reading> again;
        for (std::size_t at = 0; at < c.log.size(); at += piece) {
            // substr shortens the last piece to what is left. Pieces of 1 part a CR from its LF
            // and split every field; 64 bytes can hold a whole 43-byte row and the start of the
            // next.
            for (const Reading& r : pieces.Feed(std::string_view(c.log).substr(at, piece)))
                again.push_back(r);
        }
        for (const Reading& r : pieces.Finish())
            again.push_back(r);
        EXPECT_EQ(Shown(again), c.readings) << "pieces of " << piece;
        EXPECT_EQ(Errors(pieces.TakeErrors()), c.errors) << "pieces of " << piece;
    }
}

// The header decides how many fields a row must have, four or five. Without the address column a
// reading gets address 0, hence the expected strings that begin with "0:".
const std::string kOne = "time,temperature,humidity,status\n";
const std::string kSeveral = "time,address,temperature,humidity,status\n";

INSTANTIATE_TEST_SUITE_P(
    Logs, MonitorCsv,
    ::testing::Values(
        // Lines exactly as movara-cli monitor --csv writes them (taken from a run against movara-sim).
        CsvCase{"OneDevice",
                kOne + "2026-12-24T15:42:24.490+00:00,23.5,55.9,ok\n2026-12-24T15:42:24.689+00:00,-3.3,0.0,ok\n",
                "0:1490:ok:235:559 0:1689:ok:-33:0 ", ""},
        CsvCase{"SeveralDevices",
                kSeveral + "2026-12-24T15:42:23.973+00:00,1,23.6,56.0,ok\n2026-12-24T15:42:24.078+00:00,2,,,timeout\n"
                           "2026-12-24T15:42:24.173+00:00,17,23.7,56.0,ok\n",
                "1:973:ok:236:560 2:1078:timeout 17:1173:ok:237:560 ", ""},
        CsvCase{"StatusRows",
                kOne + "2026-12-24T15:42:23.000+00:00,,,timeout\n2026-12-24T15:42:24.000+00:00,,,exception 2\n"
                       "2026-12-24T15:42:25.000+00:00,,,disconnected\n",
                "0:0:timeout 0:1000:exception:2 0:2000:disconnected ", ""},
        CsvCase{"LocalOffsetAndCrLf", kOne + "2026-12-24T16:42:23.500+01:00,23.5,56.0,ok\r\n", "0:500:ok:235:560 ", ""},
        CsvCase{"HeaderOnly", kSeveral, "", ""},
        CsvCase{"Empty", "", "", ""},
        CsvCase{"LastLineWithoutLineEnd", kOne + "2026-12-24T15:42:23.000+00:00,23.5,56.0,ok",
                "0:0:ok:235:560 ", ""},
        CsvCase{"TruncatedLastLine", kOne + "2026-12-24T15:42:23.000+00:00,23.5,56.0,ok\n2026-12-24T15:42:24.000+00:00,23.",
                "0:0:ok:235:560 ", "line 3: cut short (no line end): 2 fields where 4 belong: '2026-12-24T15:42:24.000+00:00,23.'\n"},
        CsvCase{"BadLinesAreNamedAndTheRestKept",
                kOne + "2026-12-24T15:42:23.000+00:00,23.5,56.0,ok\n"
                       "2026-12-24T15:42:24.000+00:00,23.5,ok\n"
                       "yesterday,23.5,56.0,ok\n"
                       "2026-12-24T15:42:25.000+00:00,23.5,56.0,fine\n"
                       "2026-12-24T15:42:26.000+00:00,23.55,56.0,ok\n"
                       "2026-12-24T15:42:27.000+00:00,1,2,timeout\n"
                       "2026-12-24T15:42:28.000+00:00,,,exception x\n"
                       "2026-12-24T15:42:29.000+00:00,24.0,57.0,ok\n",
                "0:0:ok:235:560 0:6000:ok:240:570 ",
                "line 3: 3 fields where 4 belong: '2026-12-24T15:42:24.000+00:00,23.5,ok'\n"
                "line 4: not a time with its offset: 'yesterday'\n"
                "line 5: unknown status 'fine' (ok, timeout, exception CODE or disconnected)\n"
                "line 6: not a reading in tenths: '23.55'\n"
                "line 7: values beside the status 'timeout'\n"
                "line 8: not an exception code 0..255: 'x'\n"},
        CsvCase{"NotUtf8", kOne + "2026-12-24T15:42:23.000+00:00,23.5,56.0,ok\n2026-12-24T15:42:24.000+00:00,2\xff.5,56.0,ok\n"
                                  "2026-12-24T15:42:25.000+00:00,23.5,56.0,ok\n",
                "0:0:ok:235:560 0:2000:ok:235:560 ", "line 3: not UTF-8 text (byte 0xFF at column 32)\n"},
        CsvCase{"NoHeader", "2026-12-24T15:42:23.000+00:00,23.5,56.0,ok\n2026-12-24T15:42:24.000+00:00,23.5,56.0,ok\n", "",
                "line 1: not a log of movara-cli monitor --csv: expected the header 'time,temperature,humidity,status' or "
                "'time,address,temperature,humidity,status', not '2026-12-24T15:42:23.000+00:00,23.5,56.0,ok'\n"},
        CsvCase{"ImpossibleDate", kOne + "2026-02-30T15:42:23.000+00:00,23.5,56.0,ok\n", "",
                "line 2: not a time with its offset: '2026-02-30T15:42:23.000+00:00'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorCsvRows, WrittenRowsReadBackTheSame)
{
    const std::int64_t t = *ParseTime("2026-12-24T15:42:23.250+00:00", false);
    // The fields are time, address, status, exception code, temperature and humidity. The first
    // row takes a negative temperature, -5.5, and a humidity of 100.0 through the round trip.
    const std::vector<Reading> rows{
        {t, 3, Reading::Ok, 0, -55, 1000},
        {t + 1000, 3, Reading::Timeout, 0, 0, 0},
        {t + 2000, 4, Reading::Exception, 11, 0, 0},
        {t + 3000, 4, Reading::Disconnected, 0, 0, 0},
    };
    // The same flag must go to CsvHeader and CsvRow: it adds the address column, and a row with a
    // different field count than its header would be refused.
    std::string text = CsvHeader(true);
    for (const Reading& r : rows)
        text += CsvRow(r, true);
    MonitorCsvReader reader;
    // There is no Finish here, so each written row, the last included, has to be complete for Feed
    // alone.
    EXPECT_EQ(reader.Feed(text), rows);
    EXPECT_TRUE(reader.TakeErrors().empty());
}

TEST(MonitorCsvTime, LocalTimesNeedLeaveToBeLocal)
{
    EXPECT_FALSE(ParseTime("2026-12-24T15:42:23", false));
    EXPECT_TRUE(ParseTime("2026-12-24T15:42:23", true));
    // 10:12:23 at five and a half hours behind UTC is 15:42:23 UTC, so both spellings give one
    // instant.
    EXPECT_EQ(ParseTime("2026-12-24T15:42:23Z", false), ParseTime("2026-12-24T10:12:23-05:30", false));
    // The fraction is read as a decimal part of a second and not as a count of milliseconds: 1.5
    // is 1500 ms, not 1005.
    EXPECT_EQ(*ParseTime("1970-01-01T00:00:01.5+00:00", false), 1500);
}

} // namespace
} // namespace movara::trend
