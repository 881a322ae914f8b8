// movara-cli through the real binary: output, stderr and exit status as a script sees them.

#include "ChildProcess.h"
#include "OfflineCases.h"

#include <gtest/gtest.h>

namespace movara::cli::test {
namespace {

ProcessResult Cli(std::vector<std::string> args, const RunOptions& options = {})
{
    args.insert(args.begin(), MOVARA_CLI_PATH);
    return RunProcess(args, options);
}

class OfflineBinary : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineBinary, PrintsExactly)
{
    const OfflineCase& c = GetParam();
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineBinary, ::testing::ValuesIn(OfflineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliUsage, HelpOnStdout)
{
    const ProcessResult r = Cli({"--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("Usage: movara-cli COMMAND", 0), 0u);
    EXPECT_NE(r.out.find("encode write-settings ADDRESS NEW_ADDRESS"), std::string::npos);
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

class CliBadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliBadUsage, OneLineOnStderrExit2)
{
    const ProcessResult r = Cli(GetParam().args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliBadUsage, ::testing::Values(
    UsageCase{"NoCommand", {}, "movara-cli: missing command (see movara-cli --help)\n"},
    UsageCase{"UnknownCommand", {"frobnicate"}, "movara-cli: unknown command 'frobnicate' (see movara-cli --help)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::cli::test
