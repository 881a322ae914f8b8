// The offline commands in-process, so the protocol-only and sanitizer builds check them too.

#include "Cli.h"
#include "Commands.h"
#include "OfflineCases.h"

#include <gtest/gtest.h>

namespace movara::cli::test {
namespace {

// Dispatch gets just the two commands that need no port, and writes into the caller's strings
// instead of the real streams. The Output objects are gone before the caller reads the strings.
int RunOffline(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    Output outStream(&out);
    Output errStream(&err);
    return Dispatch({EncodeCommand(), DecodeCommand()}, args, outStream, errStream);
}

class OfflineInProcess : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineInProcess, PrintsExactly)
{
    const OfflineCase& c = GetParam();
    std::string out, err;
    EXPECT_EQ(RunOffline(c.args, out, err), c.exitStatus);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineInProcess, ::testing::ValuesIn(OfflineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OfflineHelp, UsageOnStdout)
{
    std::string out, err;
    EXPECT_EQ(RunOffline({"decode", "--help"}, out, err), kExitOk);
    EXPECT_EQ(out.rfind("Usage: movara-cli", 0), 0u);
    EXPECT_EQ(err, "");
}

TEST(OptionParsing, NegativeNumbersArePositional)
{
    // Parsing starts at index 1, so "write" is not among the positionals. A dash followed by a
    // digit or by a point and a digit counts as a number, and after "--" even "--x" is positional.
    const ParsedArgs p = ParseOptions({"write", "-1", "-2.0", "-.5", "--temp-cal=-3", "--", "--x"}, 1,
                                      {{"--temp-cal", true}});
    EXPECT_EQ(p.positionals, (std::vector<std::string>{"-1", "-2.0", "-.5", "--x"}));
    // Find returns a pointer, null when the option was not given, so it is asserted before the
    // next line dereferences it.
    ASSERT_NE(p.Find("--temp-cal"), nullptr);
    EXPECT_EQ(*p.Find("--temp-cal"), "-3");
}

TEST(OptionParsing, ValueMayLookLikeANegativeNumber)
{
    // The flag beside each name says whether the option takes a value. --hum-cal does, so it
    // consumes "-2.0" as the next argument; --json does not, which is why "--json=1" throws below.
    const ParsedArgs p = ParseOptions({"write", "--hum-cal", "-2.0", "--json"}, 1,
                                      {{"--hum-cal", true}, {"--json", false}});
    EXPECT_EQ(*p.Find("--hum-cal"), "-2.0");
    EXPECT_TRUE(p.Has("--json"));
    EXPECT_THROW(ParseOptions({"x", "--json=1"}, 1, {{"--json", false}}), UsageError);
}

TEST(JsonOutput, NumbersBareTextsQuoted)
{
    // Calibrations are held in tenths: 5 prints as 0.5 and -10 as -1.0. The version is padded to
    // four digits and quoted, since a bare JSON number cannot begin with 0.
    DeviceSettings s;
    s.address = 1;
    s.baudIndex = 3;
    s.temperatureCalibration = 5;
    s.humidityCalibration = -10;
    s.version = 105;
    EXPECT_EQ(RenderJson(SettingsFields(s, true)),
              "{\"address\": 1, \"baud-index\": 3, \"parity-index\": 0, \"temperature-calibration\": 0.5, "
              "\"humidity-calibration\": -1.0, \"version\": \"0105\"}\n");
    EXPECT_EQ(JsonQuote("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

} // namespace
} // namespace movara::cli::test
