// A gateway's identity: the names two gateways must never share, and that must not change
// from one start to the next.

#include "Identity.h"
#include "Options.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace movara::cli::publish;

namespace {

// Pins the names derived from host, machine id, port and site as exact strings. Two parameter
// tables cover the site and the line; the functions under test take the facts as arguments, so the
// cases do not depend on the machine they run on. Separate tests cover the refusal of bad --site
// texts and the ids composed from site, line and address. The functions that do read the file
// system are run on a temporary folder.
struct SiteCase {
    const char* name;
    const char* host;
    const char* machineId;
    const char* site;
};

class Sites : public ::testing::TestWithParam<SiteCase> {};

TEST_P(Sites, HostNameAndMachineIdDigits)
{
    // The host name is cut at its first dot and put in lower case, then six hex digits from the
    // machine id follow: GW-Hall.example.org becomes gw-hall-1ae3f3. Without an id the suffix is
    // left off, and without a host name movara takes its place.
    EXPECT_EQ(DefaultSiteName(GetParam().host, GetParam().machineId), GetParam().site);
}

// The digits come from a separate implementation of FNV-1a (a few lines of Python) over
// "movara-site:" and the id; kept here so that a change of the rule, which would move every
// user's topics, fails a test.
INSTANTIATE_TEST_SUITE_P(
    Hosts, Sites,
    ::testing::Values(SiteCase{"Plain", "raspberrypi", "4c4c4544004a3510804bb5c04f563432", "raspberrypi-76c449"},
                      SiteCase{"OtherMachineSameName", "raspberrypi", "0123456789abcdef0123456789abcdef",
                               "raspberrypi-1ae3f3"},
                      SiteCase{"ShortNameLowerCase", "GW-Hall.example.org", "0123456789abcdef0123456789abcdef",
                               "gw-hall-1ae3f3"},
                      SiteCase{"NoMachineId", "raspberrypi", "", "raspberrypi"},
                      SiteCase{"NoHostName", "", "0123456789abcdef0123456789abcdef", "movara-1ae3f3"},
                      SiteCase{"Nothing", "", "", "movara"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(SiteOption, OneLevelOfReadableText)
{
    EXPECT_EQ(CheckedSiteName("plant-3 boiler house"), "plant-3 boiler house");
    // The name fills exactly one topic level: a slash would start another, + and # are MQTT
    // wildcards, and an empty text would leave the level blank. The tab stands for control
    // characters, and 65 characters are too many.
    const std::vector<std::string> bad{"", "a/b", "a+b", "a#", "tab\there", std::string(65, 'x')};
    for (const std::string& text : bad) {
        try {
            CheckedSiteName(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const movara::cli::UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--site ", 0), 0u) << e.what();
        }
    }
}

// The port is the path as the user gave it and the device is what it resolves to; they differ when
// the port is itself a link. Each entry of links pairs a link's name with its target.
struct LineCase {
    const char* name;
    const char* port;
    const char* device;
    std::vector<ByIdLink> links;
    const char* line;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, StableNameWhereThereIsOne)
{
    // A by-id link that points at the device gives the name. Where none does, the last part of the
    // path is used.
    EXPECT_EQ(LineName(GetParam().port, GetParam().device, GetParam().links), GetParam().line);
}

// The kernel numbers ttyUSB devices as it finds them, so an adapter can change its number between
// starts, while its by-id name stays the same.
const std::vector<ByIdLink> kTwoAdapters{{"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "/dev/ttyUSB1"},
                                         {"usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0", "/dev/ttyUSB0"}};

// TwoLinksTheFirstByName lists usb-b before usb-a and expects usb-a, so the result does not hang
// on the order in which a folder is read. In WildcardsReplaced + and # each become an underscore,
// which turns line+# into line__. The slash at the end of /dev/ttyUSB0/ is ignored, as the part
// after it would be empty.
INSTANTIATE_TEST_SUITE_P(
    Ports, Lines,
    ::testing::Values(
        LineCase{"ByIdOfTheDevice", "/dev/ttyUSB1", "/dev/ttyUSB1", kTwoAdapters,
                 "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        LineCase{"GivenAsByIdLink", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "/dev/ttyUSB1",
                 kTwoAdapters, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        LineCase{"NoLink", "/dev/ttyS1", "/dev/ttyS1", kTwoAdapters, "ttyS1"},
        LineCase{"NoFolder", "/dev/ttyUSB0", "/dev/ttyUSB0", {}, "ttyUSB0"},
        LineCase{"TwoLinksTheFirstByName", "/dev/ttyACM0", "/dev/ttyACM0",
                 {{"usb-b", "/dev/ttyACM0"}, {"usb-a", "/dev/ttyACM0"}}, "usb-a"},
        LineCase{"WildcardsReplaced", "/tmp/line+#", "/tmp/line+#", {}, "line__"},
        LineCase{"TrailingSlash", "/dev/ttyUSB0/", "/dev/ttyUSB0", {}, "ttyUSB0"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Names, TopicsClientIdAndHomeAssistantIdsFollowSiteAndLine)
{
    const std::string root = TopicRoot("raspberrypi-76c449", "usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(root, "movara/raspberrypi-76c449/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(DefaultClientId("raspberrypi-76c449", "ttyUSB0"), "movara-raspberrypi-76c449-ttyUSB0");
    // The root's slashes become underscores, its dashes stay, and the address is added at the end.
    EXPECT_EQ(HomeAssistantNodeId(root, 5), "movara_raspberrypi-76c449_usb-FTDI_FT232R-if00-port0_5");
    EXPECT_EQ(HomeAssistantUniqueId(root, 5, "temperature"),
              "movara_raspberrypi-76c449_usb-FTDI_FT232R-if00-port0_5_temperature");
    // What 1.0.5 published keeps its ids when its topic is kept (--mqtt-topic movara/ttyUSB0).
    EXPECT_EQ(HomeAssistantUniqueId("movara/ttyUSB0", 1, "humidity"), "movara_ttyUSB0_1_humidity");
    // Blank, slash and dot each turn into one underscore.
    EXPECT_EQ(HomeAssistantNodeId("plant 3/a.b", 247), "plant_3_a_b_247");
}

TEST(SystemFacts, MachineIdAndResolvedPaths)
{
    const movara::test::TempDir dir("identity");
    const std::filesystem::path root(dir.Dir());
    // The newline that ends the file must not become part of the id, or the digits derived from it
    // would change.
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    EXPECT_EQ(ReadMachineId((root / "machine-id").string()), "0123456789abcdef0123456789abcdef");
    // A missing file gives an empty id and no error; DefaultSiteName then leaves out the suffix.
    EXPECT_EQ(ReadMachineId((root / "absent").string()), "");

    std::ofstream(root / "ttyFAKE0");
    // The target is relative, so it is resolved from the link's own folder and not from the
    // working directory.
    std::filesystem::create_symlink("ttyFAKE0", root / "link");
    // Both sides are resolved, since the path of the temporary folder may itself contain a link.
    EXPECT_EQ(ResolvedPath((root / "link").string()), ResolvedPath((root / "ttyFAKE0").string()));
    // A path that does not exist comes back as it was given.
    EXPECT_EQ(ResolvedPath((root / "absent").string()), (root / "absent").string());
}

} // namespace
