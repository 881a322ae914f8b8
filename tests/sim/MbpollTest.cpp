// mbpoll, a Modbus master that owes nothing to this project, proves the simulator speaks
// standard Modbus RTU.

#include "SimHarness.h"

#include <gtest/gtest.h>

namespace movara::simtest {
namespace {

using Args = std::vector<std::string>;

// One run of the simulator with its options, one mbpoll command line, and the register values that
// mbpoll must print, in register order.
struct ReadCase {
    const char* name;
    Args sim;
    Args mbpoll;
    // SettingsFromOptions shows the encoding: address 17, 19200 baud as index 4, parity E as 2,
    // the calibrations 0.5 and -1 as 5 and -10 tenths, and firmware -1. Unsigned, -10 reads as
    // 65526 and -1 as 65535. In MeasurementsIncludeCalibration, humidity 40 with a calibration of
    // 2 gives 420.
    std::vector<long> values;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class MbpollRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MbpollRead, ReadsTheRegisters)
{
    const ReadCase& c = GetParam();
    Sim sim(c.sim);
    const MbpollResult result = Mbpoll(sim.Path(), c.mbpoll);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The whole list is compared, so a missing or an extra register fails as well as a wrong
    // value.
    EXPECT_EQ(MbpollValues(result.out), c.values) << result.out << result.err;
}

// mbpoll shows a holding register unsigned: -65 tenths is 65471.
INSTANTIATE_TEST_SUITE_P(
    Registers, MbpollRead,
    ::testing::Values(
        ReadCase{"Measurements", {}, {"-a", "1", "-r", "0", "-c", "2", "-t", "4"}, {235, 560}},
        ReadCase{"Settings", {}, {"-a", "1", "-r", "100", "-c", "6", "-t", "4"}, {1, 3, 0, 0, 0, 105}},
        ReadCase{"MeasurementsIncludeCalibration",
                 {"--temperature", "-5", "--humidity", "40", "--temp-cal", "-1.5", "--hum-cal", "2"},
                 {"-a", "1", "-r", "0", "-c", "2", "-t", "4"},
                 {65471, 420}},
        ReadCase{"SettingsFromOptions",
                 {"--address", "17", "--baud", "19200", "--parity", "E", "--firmware", "-1",
                  "--temp-cal", "0.5", "--hum-cal", "-1"},
                 {"-a", "17", "-b", "19200", "-r", "100", "-c", "6", "-t", "4"},
                 {17, 4, 2, 5, 65526, 65535}},
        ReadCase{"PacedAt1200", {"--pace", "--baud", "1200", "--split", "4:20"},
                 {"-a", "1", "-b", "1200", "-r", "0", "-c", "2", "-t", "4"}, {235, 560}},
        ReadCase{"SecondDeviceOnTheLine", {"--address", "3,4", "--temperature", "20,-1.5"},
                 {"-a", "4", "-r", "0", "-c", "2", "-t", "4"}, {65521, 560}},
        ReadCase{"OneRegisterInsideTheSettings", {}, {"-a", "1", "-r", "105", "-c", "1", "-t", "4"}, {105}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MbpollWrite, WrittenSettingsReadBackAndTakeEffect)
{
    Sim sim;
    // Names no rate, so a read with these arguments goes out at the rate that the simulator starts
    // with.
    const Args settings{"-a", "1", "-r", "100", "-c", "6", "-t", "4"};

    // Five values: function 16, moving the device to 19200 baud.
    MbpollResult write =
        Mbpoll(sim.Path(), {"-a", "1", "-r", "100", "-t", "4"}, {"1", "4", "2", "5", "65526"});
    // The later reads rest on this write, so the test stops here if it fails.
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    EXPECT_NE(write.out.find("Written 5 references"), std::string::npos) << write.out;
    Args at19200 = settings;
    at19200.insert(at19200.end(), {"-b", "19200"});
    MbpollResult read = Mbpoll(sim.Path(), at19200);
    // The sixth value, 105, was not part of the write and has to be as before.
    EXPECT_EQ(MbpollValues(read.out), (std::vector<long>{1, 4, 2, 5, 65526, 105})) << read.out;
    read = Mbpoll(sim.Path(), {"-a", "1", "-b", "19200", "-r", "0", "-c", "2", "-t", "4"});
    // The new calibrations already count: 23.5 + 0.5 gives 240 tenths and 56.0 - 1.0 gives 550.
    EXPECT_EQ(MbpollValues(read.out), (std::vector<long>{240, 550})) << read.out;
    // The old rate reaches it no more.
    read = Mbpoll(sim.Path(), settings);
    EXPECT_NE(read.err.find("Connection timed out"), std::string::npos) << read.out << read.err;

    // One value: function 06, here moving the device to address 9 (and back to 9600 baud first).
    write = Mbpoll(sim.Path(), {"-a", "1", "-b", "19200", "-r", "101", "-t", "4"}, {"3"});
    // Index 3 is 9600 baud. This write has to succeed first, because the next one names no rate
    // and would not reach a device still at 19200.
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    write = Mbpoll(sim.Path(), {"-a", "1", "-r", "100", "-t", "4"}, {"9"});
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    // Asks the new address for its own register 100, which must now hold 9.
    read = Mbpoll(sim.Path(), {"-a", "9", "-r", "100", "-c", "1", "-t", "4"});
    EXPECT_EQ(MbpollValues(read.out), (std::vector<long>{9})) << read.out << read.err;
    // The rate is 9600 again, so this time the silence comes from the address alone: nothing
    // answers to 1 any more.
    read = Mbpoll(sim.Path(), settings);
    EXPECT_NE(read.status, 0);
    EXPECT_NE(read.err.find("Connection timed out"), std::string::npos) << read.err;
}

// Values are what mbpoll is to write; an empty list makes the call a read. The error is the text
// mbpoll prints for the exception code, or for no answer at all.
struct RefusalCase {
    const char* name;
    Args sim;
    Args mbpoll;
    Args values;
    const char* error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class MbpollRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MbpollRefusal, ReportsTheException)
{
    const RefusalCase& c = GetParam();
    Sim sim(c.sim);
    const MbpollResult result = Mbpoll(sim.Path(), c.mbpoll, c.values);
    EXPECT_NE(result.status, 0);
    // Both streams are searched, so the test does not depend on which one mbpoll uses for the
    // message.
    EXPECT_NE((result.out + result.err).find(c.error), std::string::npos) << result.out << result.err;
}

// Each row breaks one rule. Register 105 can be read but not written, alone or as the end of a
// range that starts at 104. Rate index 5 is one past 19200 at 4. In ParityIndexOutsideTheList the
// first 3 is a valid rate, so the refusal is due to the second, the parity. Seven registers from
// 100 would reach 106, one past the settings. Silent is the row without an exception: no reply
// comes, and mbpoll gives up by itself.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, MbpollRefusal,
    ::testing::Values(
        RefusalCase{"WriteVersion", {}, {"-r", "105", "-t", "4"}, {"5"}, "Illegal data value"},
        RefusalCase{"WriteRangeIntoVersion", {}, {"-r", "104", "-t", "4"}, {"0", "1"}, "Illegal data value"},
        RefusalCase{"BaudIndexOutsideTheList", {}, {"-r", "101", "-t", "4"}, {"5"}, "Illegal data value"},
        RefusalCase{"ParityIndexOutsideTheList", {}, {"-r", "101", "-t", "4"}, {"3", "3"},
                    "Illegal data value"},
        RefusalCase{"WriteMeasurement", {}, {"-r", "0", "-t", "4"}, {"1"}, "Illegal data address"},
        RefusalCase{"ReadUnknownRegister", {}, {"-r", "2", "-c", "1", "-t", "4"}, {}, "Illegal data address"},
        RefusalCase{"ReadPastTheSettings", {}, {"-r", "100", "-c", "7", "-t", "4"}, {}, "Illegal data address"},
        RefusalCase{"ReadCoils", {}, {"-r", "0", "-t", "0"}, {}, "Illegal function"},
        RefusalCase{"ForcedException4", {"--exception", "4"}, {"-r", "0", "-c", "2", "-t", "4"}, {},
                    "Slave device or server failure"},
        RefusalCase{"Silent", {"--silent"}, {"-r", "0", "-c", "2", "-t", "4"}, {}, "Connection timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara::simtest
