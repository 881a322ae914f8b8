// movara-cli through the real binary: output, stderr and exit status as a script sees them.

#include "ChildProcess.h"
#include "MovaraVersion.h"
#include "OfflineCases.h"

#include <gtest/gtest.h>

#include <ostream>

namespace movara::cli::test {
namespace {

// Puts the program's path ahead of the arguments, because RunProcess takes the whole command line
// with the program first. The arguments come by value, so the insert changes only this copy.
ProcessResult Cli(std::vector<std::string> args, const RunOptions& options = {})
{
    args.insert(args.begin(), MOVARA_CLI_PATH);
    return RunProcess(args, options);
}

class OfflineBinary : public ::testing::TestWithParam<OfflineCase> {};

// Compares both streams in full, line ends included, so a stray message or a missing newline fails
// the case.
TEST_P(OfflineBinary, PrintsExactly)
{
    const OfflineCase& c = GetParam();
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// OfflineInProcess runs the same table without a process, so a row added or changed there must
// hold for both. The name becomes part of the test's name, which GoogleTest wants unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineBinary, ::testing::ValuesIn(OfflineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The package of the command-line programs goes onto a machine without Qt: neither the
// binary's own needs nor what the loader brings in may name a Qt library.
TEST(CliBinary, NeedsNoQtLibrary)
{
    // objdump -p lists just the libraries the binary itself asks for; ldd below also follows the
    // libraries those bring in. A Qt library pulled in indirectly would show up in the second list
    // alone.
    const ProcessResult needed = RunProcess({"/usr/bin/objdump", "-p", MOVARA_CLI_PATH});
    ASSERT_EQ(needed.exitStatus, 0) << needed.err;
    // Shows that the list was really printed. Without it, empty output would pass the search for
    // "Qt" below; "libc.so" does the same for ldd.
    EXPECT_NE(needed.out.find("NEEDED"), std::string::npos) << needed.out;
    EXPECT_EQ(needed.out.find("Qt"), std::string::npos) << needed.out;
    const ProcessResult loaded = RunProcess({"/usr/bin/ldd", MOVARA_CLI_PATH});
    ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("libc.so"), std::string::npos) << loaded.out;
    EXPECT_EQ(loaded.out.find("Qt"), std::string::npos) << loaded.out;
}

TEST(CliUsage, HelpOnStdout)
{
    const ProcessResult r = Cli({"--help"});
    EXPECT_EQ(r.exitStatus, 0);
    // rfind from position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("Usage: movara-cli COMMAND", 0), 0u);
    EXPECT_NE(r.out.find("encode write-settings ADDRESS NEW_ADDRESS"), std::string::npos);
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(CliUsage, VersionFromTheBuild)
{
    const ProcessResult r = Cli({"--version"});
    EXPECT_EQ(r.exitStatus, 0);
    // The literals are joined at compile time, so MOVARA_VERSION has to be a string literal.
    EXPECT_EQ(r.out, "movara-cli " MOVARA_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

// Every option of every sub-command is in --help, which the manual page is made from.
TEST(CliUsage, HelpListsEveryOption)
{
    const std::string help = Cli({"--help"}).out;
    // Each option is looked for after a line break and two spaces, so a mention inside running
    // text does not count as its entry. The space in "-v " keeps a longer name that begins with -v
    // from matching.
    for (const char* option : {"--expect", "--pending", "--port", "--baud", "--parity", "--address", "--timeout",
                               "--retries", "--json", "-v ", "--new-address", "--baud-index", "--parity-index",
                               "--temp-cal", "--hum-cal", "--interval", "--count", "--csv", "--help", "--version"})
        EXPECT_NE(help.find(std::string("\n  ") + option), std::string::npos) << option;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of UsageCase.
// Without it a row would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CliBadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliBadUsage, OneLineOnStderrExit2)
{
    const ProcessResult r = Cli(GetParam().args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err);
}

// The rows with a port name /dev/null and still expect 2, the status for bad usage, so the
// arguments are refused before the port can matter. In NotUtf8Escaped, FF is never valid UTF-8 and
// C3 needs a continuation byte, which '(' is not: both are escaped and '(' stays. In Utf8Kept, C3
// A9 is a complete character and passes unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, CliBadUsage, ::testing::Values(
    UsageCase{"NoCommand", {}, "movara-cli: missing command (see movara-cli --help)\n"},
    UsageCase{"UnknownCommand", {"frobnicate"}, "movara-cli: unknown command 'frobnicate' (see movara-cli --help)\n"},
    // A quoted text is at most 80 characters, and bytes that are not printable UTF-8 are escaped.
    UsageCase{"HugeArgumentQuotedShort", {"read", "--port", "/dev/null", "--address", std::string(100000, '7')},
              "movara-cli: --address: '" + std::string(80, '7') + "...' is not a list of addresses such as 1,5,9-12\n"},
    UsageCase{"HugeCommandQuotedShort", {std::string(5000, 'c')},
              "movara-cli: unknown command '" + std::string(80, 'c') + "...' (see movara-cli --help)\n"},
    UsageCase{"NotUtf8Escaped", {"read", "--port", "/dev/null", "--parity", "\xff\xc3("},
              "movara-cli: --parity: '\\xFF\\xC3(' is not one of N, O or E\n"},
    UsageCase{"Utf8Kept", {"monitor", "--port", "/dev/null", "--interval", "ein\xc3\xa9"},
              "movara-cli: 'ein\xc3\xa9' is not a valid floating point value\n"},
    UsageCase{"AddressOutsideByte", {"read", "--port", "/dev/null", "--address", "1,256"},
              "movara-cli: --address: '256' is not an address (0..255)\n"},
    UsageCase{"AddressRangeBackwards", {"settings", "--port", "/dev/null", "--address", "9-3"},
              "movara-cli: --address: '9-3' runs backwards\n"},
    UsageCase{"WriteTakesOneAddress", {"write", "--port", "/dev/null", "--address", "1,2", "--temp-cal", "1"},
              "movara-cli: --address: '1,2' is not an address\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::cli::test
