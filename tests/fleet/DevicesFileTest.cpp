// --devices files as technicians write them, and the errors that point at the line to mend.

#include "DevicesFile.h"
#include "Options.h"

#include <gtest/gtest.h>

#include <string>

using namespace movara::cli::publish;

namespace {

// Feeds device tables to the parser as string literals and compares the whole resulting table or
// the whole error message. Accepted spellings share one text, while each rejected text is a
// BadCase row that runs as a test of its own and must end in a UsageError. The parser gets the
// invented name line.ini, which has to reappear in the message with the number of the line. Only
// the last test goes through the function that opens a file.
TEST(DevicesFileTest, ReadsIniAndTomlForms)
{
    // One text mixes CRLF and LF endings, both comment signs, a quoted and bare addresses, and =
    // with and without spaces. A # inside quotes belongs to the value, so #2 survives while "# by
    // the door" is dropped.
    const DeviceTable t = ParseDevicesFile("# The boiler-house line\r\n"
                                           "[1]\r\n"
                                           "name = Boiler room   # by the door\r\n"
                                           "area = Basement\r\n"
                                           "\n"
                                           "[\"5\"]\n"
                                           "name = \"Office \\\"north\\\" #2\"\n"
                                           "; an INI comment\n"
                                           "[0x07]\n"
                                           "area=Roof\n"
                                           "[9]\n",
                                           "line.ini");
    // 0x07 is read as hexadecimal and lands under 7. Section 9 holds no keys and still gets an
    // entry, with both strings empty.
    const DeviceTable expected{{1, {"Boiler room", "Basement"}},
                               {5, {"Office \"north\" #2", ""}},
                               {7, {"", "Roof"}},
                               {9, {"", ""}}};
    EXPECT_EQ(t, expected);
    EXPECT_TRUE(ParseDevicesFile("", "empty.ini").empty());
}

// One rejected text. The name becomes part of the test's name, where GoogleTest takes only
// letters, digits and underscores; the error is the complete message, not an excerpt.
struct BadCase {
    const char* name;
    const char* text;
    const char* error;
};

class BadFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFiles, NameTheFileAndTheLine)
{
    try {
        ParseDevicesFile(GetParam().text, "line.ini");
        // Reached only when nothing was thrown; without it, a bad file that is accepted would pass
        // the test.
        ADD_FAILURE() << "accepted";
    } catch (const movara::cli::UsageError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFiles,
    ::testing::Values(
        BadCase{"KeyBeforeSection", "\nname = x\n", "--devices line.ini:2: name comes before any [ADDRESS] section"},
        BadCase{"AddressZero", "[0]\n", "--devices line.ini:1: a device address is 1 to 247, not 0"},
        BadCase{"AddressTooHigh", "[1]\n[248]\n", "--devices line.ini:2: a device address is 1 to 247, not 248"},
        BadCase{"NotAnAddress", "[boiler]\n",
                "--devices line.ini:1: a section names a device address (1 to 247), not boiler"},
        BadCase{"SameAddressTwice", "[3]\nname = a\n[0x03]\n",
                "--devices line.ini:3: address 3 has a section already, on line 1"},
        BadCase{"UnknownKey", "[3]\ncolour = red\n", "--devices line.ini:2: the keys are name and area, not colour"},
        BadCase{"NameTwice", "[3]\nname = a\nname = b\n", "--devices line.ini:3: name is given twice for address 3"},
        BadCase{"EmptyValue", "[3]\narea =   # none\n", "--devices line.ini:2: area is empty"},
        BadCase{"UnclosedQuote", "[3]\nname = \"Boiler\n", "--devices line.ini:2: a quoted value is not closed"},
        BadCase{"AfterQuote", "[3]\nname = \"a\" b\n", "--devices line.ini:2: something follows the quoted value: b"},
        BadCase{"BadEscape", "[3]\nname = \"a\\nb\"\n",
                "--devices line.ini:2: only \\\" and \\\\ may follow a backslash in a quoted value"},
        BadCase{"UnclosedSection", "[3\n", "--devices line.ini:1: a section is not closed: [3"},
        BadCase{"NeitherKeyNorSection", "[3]\nBoiler room\n",
                "--devices line.ini:2: expected [ADDRESS], name = ... or area = ..., not Boiler room"},
        BadCase{"ControlCharacter", "[3]\nname = a\x01z\n", "--devices line.ini:2: a value holds a control character"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DevicesFileTest, UnreadableFileIsNamed)
{
    try {
        // The folder does not exist either, so opening fails with ENOENT, whose system text closes
        // the message.
        ReadDevicesFile("/nonexistent/devices.ini");
        ADD_FAILURE() << "accepted";
    } catch (const movara::cli::UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read --devices /nonexistent/devices.ini: No such file or directory");
    }
}

} // namespace
