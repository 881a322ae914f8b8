// The port list against a made-up /sys/class/tty, /dev and /dev/serial/by-id.
#include "PortNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace movara::line {
namespace {

namespace fs = std::filesystem;

// Five ttys go in and three come out, sorted by path: ttyS1 falls out because its type is 0, tty5
// because it has no device link.
TEST(PortList, TtysWithADeviceBehindThemAndTheirStableNames)
{
    char folder[] = "/tmp/line-ports-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and the
    // real name is read from it afterwards.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path root = folder;
    const fs::path sys = root / "sys", dev = root / "dev", byId = root / "by-id";
    for (const fs::path& p : {sys, dev, byId})
        fs::create_directories(p);
    auto tty = [&](const char* name, bool device, int type) {
        fs::create_directories(sys / name);
        if (device)
            fs::create_directory_symlink(root, sys / name / "device");
        // A negative type leaves the file out altogether, as for the USB ttys, which is a
        // different state from a type of 0.
        if (type >= 0)
            std::ofstream(sys / name / "type") << type << "\n";
        std::ofstream(dev / name).put('\0');
    };
    tty("ttyUSB0", true, -1);
    tty("ttyACM1", true, -1);
    tty("ttyS0", true, 4);  // a UART behind the legacy port
    tty("ttyS1", true, 0);  // a legacy port with nothing behind it
    tty("tty5", false, -1); // a virtual console
    // The longer link is made first, yet the shorter is expected first: aliases come back sorted,
    // and a prefix sorts before the longer name.
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-FTDI_FT232R_A1-if00-port0");
    fs::create_symlink(dev / "ttyUSB0", byId / "usb-FTDI_FT232R_A1-if00");

    const std::vector<PortName> ports = ListSerialPorts(sys.string(), byId.string(), dev.string());
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].path, dev.string() + "/ttyACM1");
    EXPECT_TRUE(ports[0].aliases.empty());
    EXPECT_EQ(ports[1].path, dev.string() + "/ttyS0");
    EXPECT_EQ(ports[2].path, dev.string() + "/ttyUSB0");
    EXPECT_EQ(ports[2].aliases, (std::vector<std::string>{(byId / "usb-FTDI_FT232R_A1-if00").string(),
                                                          (byId / "usb-FTDI_FT232R_A1-if00-port0").string()}));
    fs::remove_all(root);
}

TEST(PortList, MissingFoldersGiveNoPorts)
{
    // /dev itself exists here, so the empty list comes from the missing sys folder.
    EXPECT_TRUE(ListSerialPorts("/nonexistent/sys", "/nonexistent/by-id", "/dev").empty());
}

TEST(PortList, SystemPortsAreDevicePaths)
{
    // Listed, never opened (on these machines the console is one).
    for (const PortName& port : ListSerialPorts())
        EXPECT_EQ(port.path.rfind("/dev/", 0), 0u) << port.path;
}

} // namespace
} // namespace movara::line
