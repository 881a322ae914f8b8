// Which addresses each program takes, and the one rule for an address given twice: refused
// before anything is sent, with the same words in movara-cli and movara-sim.

#include "Process.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>

namespace movara::cli::test {
namespace {

using movara::test::ProcessResult;
using movara::test::RunProcess;
using movara::test::SimProcess;
using movara::test::TestDir;

struct RuleCase {
    const char* name;
    std::vector<std::string> cli; // after the command's --port
    int exitStatus;
    std::string err;
    std::string out = "";
};
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

const std::string kBroadcastToRead =
    "movara-cli: --address: '0' is the broadcast address, to which no device replies: use 1..247 or 255 (find)\n";
const std::string kBroadcastToWrite =
    "movara-cli: --address: '0' is the broadcast address, to which no device replies: use 1..247\n";

class AddressRule : public ::testing::TestWithParam<RuleCase> {};

// The simulator logs every request it receives: a refused command leaves no RX line, and the
// device keeps its settings.
TEST_P(AddressRule, RefusedBeforeAnythingIsSent)
{
    const RuleCase& c = GetParam();
    const TestDir dir("cli-address");
    const std::string log = dir.Path("sim.log");
    {
        SimProcess sim({MOVARA_SIM_PATH, "--log", log});
        std::vector<std::string> argv{MOVARA_CLI_PATH, c.cli.front(), "--port", sim.Port()};
        argv.insert(argv.end(), c.cli.begin() + 1, c.cli.end());
        const ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        const ProcessResult after = RunProcess({MOVARA_CLI_PATH, "settings", "--port", sim.Port()});
        EXPECT_EQ(after.out, "address: 1\nbaud-index: 3\nparity-index: 0\ntemperature-calibration: 0.0\n"
                             "humidity-calibration: 0.0\nversion: 0105\n");
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Only the settings read made afterwards.
    EXPECT_EQ(text.str().find("RX: 01 03 00 64 00 06"), text.str().find("RX:")) << text.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressRule, ::testing::Values(
    // A broadcast write would change every device on the line, and none acknowledges it.
    RuleCase{"WriteToBroadcast", {"write", "--address", "0", "--temp-cal", "1.5", "--baud-index", "3",
                                  "--parity-index", "0", "--new-address", "1", "--hum-cal", "0"}, 2, kBroadcastToWrite},
    RuleCase{"WriteToFind", {"write", "--address", "255", "--temp-cal", "1.5"}, 2,
             "movara-cli: --address: '255' is the find address, to which every device on the line replies: use 1..247\n"},
    RuleCase{"CalibrateBroadcast", {"calibrate", "--address", "0", "--temperature", "20", "--yes"}, 2, kBroadcastToWrite},
    // No reply ever comes from the broadcast: refused rather than waited for.
    RuleCase{"ReadBroadcast", {"read", "--address", "0", "--timeout", "60000"}, 2, kBroadcastToRead},
    RuleCase{"SettingsBroadcastInAList", {"settings", "--address", "1,0"}, 2, kBroadcastToRead},
    RuleCase{"MonitorBroadcastInARange", {"monitor", "--address", "0-2", "--count", "1"}, 2,
             "movara-cli: --address: '0-2' holds 0, which is the broadcast address, to which no device replies: "
             "use 1..247 or 255 (find)\n"},
    // One rule for repeats: refused, by every command and by the simulator.
    RuleCase{"ReadTwice", {"read", "--address", "1,1"}, 2, "movara-cli: --address: '1' is given twice\n"},
    RuleCase{"MonitorTwiceThroughRanges", {"monitor", "--address", "1-3,2", "--count", "1"}, 2,
             "movara-cli: --address: '2' is given twice\n"},
    RuleCase{"ScanTwice", {"scan", "--address", "1,1"}, 2, "movara-cli: --address: '1' is given twice\n"},
    RuleCase{"ScanRateTwice", {"scan", "--baud", "9600,9600"}, 2, "movara-cli: --baud: '9600' is given twice\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressRule, SimulatorRefusesTheSameRepeat)
{
    const ProcessResult r = RunProcess({MOVARA_SIM_PATH, "--address", "1,1"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "movara-sim: --address: '1' is given twice\n");
}

// The find address asks whichever device is on a line of one: allowed for the reads.
TEST(AddressRule, ReadsMayAskTheFindAddress)
{
    SimProcess sim({MOVARA_SIM_PATH, "--address", "7"});
    const ProcessResult r = RunProcess({MOVARA_CLI_PATH, "read", "--port", sim.Port(), "--address", "255"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "temperature: 23.5\nhumidity: 56.0\n");
}

} // namespace
} // namespace movara::cli::test
