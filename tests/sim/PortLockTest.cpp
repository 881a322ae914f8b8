// A simulator serving a device keeps other programs off it, as the serial programs on the
// machine do for each other: a lock file per name and an flock on the device itself.

#include "SimHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace movara::simtest {
namespace {

constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
constexpr const char* kDataReply = "01 03 04 00 EB 02 30 8B 73";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A pseudo-terminal standing in for a serial device: the simulator gets the slave's name, the
// test keeps the master to play the master program.
class PortLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        char name[256] = {};
        ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
        close(slave);
        device_ = name;
        ASSERT_EQ(device_.rfind("/dev/pts/", 0), 0u) << device_;
        lockFile_ = "/run/lock/LCK..pts_" + device_.substr(9);
        unlink(lockFile_.c_str());
    }

    void TearDown() override
    {
        close(master_);
        unlink(lockFile_.c_str());
    }

    // The simulator on the device answers a read through the master.
    void ExpectAnswers()
    {
        const Bytes request = Hex(kReadData);
        ASSERT_EQ(write(master_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        Bytes got;
        for (int i = 0; i < 200 && got.size() < 9; ++i) {
            pollfd in{master_, POLLIN, 0};
            if (poll(&in, 1, 10) > 0) {
                std::uint8_t buffer[64];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0)
                    got.insert(got.end(), buffer, buffer + n);
            }
        }
        EXPECT_EQ(ToHex(got), kDataReply);
    }

    static void ExpectRefused(Child& sim, const std::string& what)
    {
        EXPECT_EQ(sim.Finish().exitStatus, 1);
        EXPECT_EQ(sim.Out(), "");
        EXPECT_NE(sim.Err().find("is in use by another program"), std::string::npos) << sim.Err();
        EXPECT_NE(sim.Err().find(what), std::string::npos) << sim.Err();
        EXPECT_EQ(sim.Err().find('\n'), sim.Err().size() - 1) << sim.Err();
    }

    int master_ = -1;
    std::string device_;
    std::string lockFile_;
};

TEST_F(PortLock, HoldsTheLockFileWhileServingAndRemovesItAtTheEnd)
{
    {
        Sim sim({"--port", device_});
        ASSERT_TRUE(Exists(lockFile_));
        const std::string pid = std::to_string(sim.Process().Pid());
        EXPECT_EQ(ReadFile(lockFile_).rfind(pid + "\nmovara-sim\n", 0), 0u) << ReadFile(lockFile_);
        ExpectAnswers();
        EXPECT_EQ(sim.Process().Stop(SIGTERM).exitStatus, 0) << sim.Process().Err();
    }
    EXPECT_FALSE(Exists(lockFile_));
}

TEST_F(PortLock, SecondSimulatorOnTheSamePortIsRefused)
{
    Sim first({"--port", device_});
    Child second(SimArgv({"--port", device_}));
    ExpectRefused(second, lockFile_);
    // The refused one took nothing away from the first.
    EXPECT_TRUE(Exists(lockFile_));
    ExpectAnswers();
}

TEST_F(PortLock, LockFileOfARunningProgramIsRespected)
{
    std::ofstream(lockFile_) << getpid() << "\nsome-terminal\nhost\n";
    Child sim(SimArgv({"--port", device_}));
    ExpectRefused(sim, "process " + std::to_string(getpid()));
    EXPECT_EQ(ReadFile(lockFile_).rfind(std::to_string(getpid()) + "\n", 0), 0u);
}

TEST_F(PortLock, LockFileLeftByADeadProgramIsTakenOver)
{
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    std::ofstream(lockFile_) << dead << "\nsome-terminal\nhost\n";
    Sim sim({"--port", device_});
    EXPECT_EQ(ReadFile(lockFile_).rfind(std::to_string(sim.Process().Pid()) + "\n", 0), 0u);
    ExpectAnswers();
}

// The lock file is per name; a program that came by another name holds the device itself.
TEST_F(PortLock, DeviceLockedUnderAnotherNameIsRefused)
{
    const TestDir dir("sim-lock");
    const std::string link = dir.Path("link");
    ASSERT_EQ(symlink(device_.c_str(), link.c_str()), 0);
    const int other = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    Child sim(SimArgv({"--port", device_}));
    ExpectRefused(sim, device_);
    EXPECT_FALSE(Exists(lockFile_));
    close(other);
}

} // namespace
} // namespace movara::simtest
