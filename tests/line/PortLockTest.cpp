// Exclusive use of a port: the shared lock file, the device's flock and TIOCEXCL, between our
// own openers, other processes and other users.
#include "Pty.h"

#include "PortLock.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace movara::line {
namespace {

using test::Pty;

// Opens serial ports on a pseudo-terminal while something else holds it, and checks who is
// refused, with which error, and what becomes of the lock file. The holder is a second SerialPort,
// a forked child, a lock file written by hand or a bare descriptor, so that each kind of lock can
// be met by itself. The fixture supplies the terminal, the port under test and the path of its
// lock file. Several tests then release the holder and expect the same open to succeed.
std::string Contents(const std::string& file)
{
    // A file that cannot be opened reads as an empty string, so the comparisons fail rather than
    // the helper.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Put(const std::string& file, const std::string& text)
{
    // Replaces existing text. The temporary stream closes at the end of the statement, so the text
    // is in the file before a port looks at it.
    std::ofstream(file) << text;
}

// A process ID that no process has: a child that has ended and been reaped.
pid_t DeadPid()
{
    // Until it is reaped, an ended child is a zombie and its process ID is still taken, so the
    // wait is what makes the ID dead.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The process ID right-aligned in ten columns and a newline: 1 becomes nine spaces, the digit and
// the newline, 11 bytes in all.
std::string StandardForm(long pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// Unpadded, with the program and host on lines of their own, so a reader of lock files has to cope
// with both layouts.
std::string QtForm(long pid) { return std::to_string(pid) + "\nsomeprogram\nsomehost\n"; }

class PortLockOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        // The terminal's name differs from run to run, so the path is worked out for each test.
        lockFile = PortLock::FileFor(pty.SlaveName());
    }
    void TearDown() override
    {
        // Closing first lets the port drop its own lock. Removing a file that is already gone is
        // no error.
        port.Close();
        std::filesystem::remove(lockFile); // a lock the test itself left
    }
    // Declared before the port so that it is destroyed after it.
    Pty pty;
    SerialPort port;
    std::string lockFile;
};

TEST(LockFileName, QtsRule)
{
    // A leading /dev/ is dropped and each remaining slash becomes an underscore. That is why
    // /tmp/ttyA keeps a leading underscore while pts/7 becomes pts_7.
    EXPECT_EQ(PortLock::FileFor("/dev/ttyUSB0"), "/run/lock/LCK..ttyUSB0");
    EXPECT_EQ(PortLock::FileFor("/dev/pts/7"), "/run/lock/LCK..pts_7");
    EXPECT_EQ(PortLock::FileFor("/tmp/ttyA"), "/run/lock/LCK.._tmp_ttyA");
    EXPECT_EQ(PortLock::FileFor("a/ttyUSB0"), "/run/lock/LCK..a_ttyUSB0");
}

TEST_F(PortLockOnPty, HeldWhileOpenInQtsFormAndGoneAfter)
{
    ASSERT_TRUE(port.Open(pty.SlaveName(), {}));
    const std::string text = Contents(lockFile);
    // Finding the text at position 0 means that the file starts with it. The second line is the
    // program's name, so the test binary has to be called line_tests.
    EXPECT_EQ(text.rfind(std::to_string(::getpid()) + "\nline_tests\n", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << "pid, program, host, machine, boot";
    port.Close();
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(PortLockOnPty, LockFileIs0644WhateverTheUmask)
{
    // With a umask of 0 nothing is masked out, so the file shows the very mode it was given. The
    // old value is restored before the assertion, which would leave the test on failure.
    const mode_t old = ::umask(0);
    const bool opened = port.Open(pty.SlaveName(), {});
    ::umask(old);
    ASSERT_TRUE(opened);
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0644));
}

TEST_F(PortLockOnPty, SecondOpenerOfTheSameNameMeetsTheLock)
{
    ASSERT_TRUE(port.Open(pty.SlaveName(), {}));
    // Both ports are in this process, so a lock naming our own process ID must count as held, not
    // as a leftover.
    SerialPort second;
    OpenError error;
    EXPECT_FALSE(second.Open(pty.SlaveName(), {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kLocked);
    EXPECT_EQ(error.text, "Permission error while locking the device");
    EXPECT_EQ(error.lockFile, lockFile);
    EXPECT_EQ(error.holderPid, ::getpid());
    port.Close();
    EXPECT_TRUE(second.Open(pty.SlaveName(), {}, &error)) << error.text;
}

// The lock file is per name; the device's flock refuses a second opener through a symlink,
// and the holder goes on.
TEST_F(PortLockOnPty, SecondOpenerUnderAnotherNameIsRefused)
{
    char folder[] = "/tmp/line-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/ttyOther";
    std::filesystem::create_symlink(pty.SlaveName(), link);
    ASSERT_TRUE(port.Open(pty.SlaveName(), {}));
    SerialPort second;
    OpenError error;
    EXPECT_FALSE(second.Open(link, {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kInUse);
    EXPECT_EQ(error.text, "Another program is using the port");
    // The link's name has a lock file of its own, which the refused opener must not leave behind.
    EXPECT_FALSE(std::filesystem::exists(PortLock::FileFor(link)));
    const std::uint8_t byte = 'x';
    // The refusal must not have disturbed the first port, so a byte still gets through to the
    // other end.
    EXPECT_TRUE(port.Write({&byte, 1}, Clock::now() + 1s));
    EXPECT_EQ(pty.Read(1), "x");
    std::filesystem::remove_all(folder);
}

// The lock another process holds. (What one that ended without closing leaves is below.)
TEST_F(PortLockOnPty, AnotherProcesssLockIsHeldUntilItCloses)
{
    // One pipe carries the child's result to the parent. The other carries no data: closing its
    // write end tells the child to let go.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        // The child first closes its own copy of the write end; otherwise its read would never see
        // end of file.
        SerialPort held;
        const char said = held.Open(pty.SlaveName(), {}) ? 'y' : 'n';
        (void)!::write(fromChild[1], &said, 1);
        char wait;
        (void)!::read(toChild[0], &wait, 1);
        // Must be explicit, because _exit runs no destructors and the lock file would stay behind.
        held.Close();
        ::_exit(0);
    }
    char said = 0;
    // Blocks until the child has tried to open the port, so the parent's attempt cannot come
    // first.
    ASSERT_EQ(::read(fromChild[0], &said, 1), 1);
    ASSERT_EQ(said, 'y');
    OpenError error;
    EXPECT_FALSE(port.Open(pty.SlaveName(), {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kLocked);
    EXPECT_EQ(error.holderPid, child);
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    for (int fd : {toChild[0], fromChild[0], fromChild[1]})
        ::close(fd);
    // The child has been reaped by now, so its close is complete and the port is free.
    EXPECT_TRUE(port.Open(pty.SlaveName(), {}, &error)) << error.text;
    EXPECT_EQ(Contents(lockFile).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
}

// One kind of leftover lock file: whether its process lives, and which of the two layouts it uses.
// The name also becomes the test's suffix.
struct LeftLock {
    const char* name;
    bool alive;
    bool standardForm;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes.
void PrintTo(const LeftLock& row, std::ostream* out) { *out << row.name; }

// The fixture already derives from Test, so just the parameter interface is added.
class LockLeftInTheFolder : public PortLockOnPty, public ::testing::WithParamInterface<LeftLock> {};

// A lock file is held while the process it names lives, in either form; a dead one's is taken over.
TEST_P(LockLeftInTheFolder, IsHeldWhileItsProcessLives)
{
    const long pid = GetParam().alive ? 1 : DeadPid(); // process 1 always lives
    const std::string text = GetParam().standardForm ? StandardForm(pid) : QtForm(pid);
    Put(lockFile, text);
    OpenError error;
    const bool opened = port.Open(pty.SlaveName(), {}, &error);
    EXPECT_EQ(opened, !GetParam().alive) << error.text;
    if (GetParam().alive) {
        EXPECT_EQ(error.kind, OpenError::Kind::kLocked);
        EXPECT_EQ(error.holderPid, 1);
        // Compares the whole text, so that even a rewrite with the same process ID would show.
        EXPECT_EQ(Contents(lockFile), text) << "another's lock is left alone";
    } else {
        EXPECT_EQ(Contents(lockFile).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, LockLeftInTheFolder, ::testing::Values(
    LeftLock{"LiveStandard", true, true}, LeftLock{"LiveQt", true, false},
    LeftLock{"DeadStandard", false, true}, LeftLock{"DeadQt", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's lock files carry an flock while held: that holds whatever the text says.
TEST_F(PortLockOnPty, FlockOnTheLockFileIsHeld)
{
    // By its text this lock could be taken over, so a refusal can come only from the flock.
    Put(lockFile, QtForm(DeadPid()));
    const int fd = ::open(lockFile.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a failure show at once instead of hanging the test.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    OpenError error;
    EXPECT_FALSE(port.Open(pty.SlaveName(), {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kLocked);
    ::close(fd);
    // Closing the descriptor released the flock, and what remains is a dead process's lock, which
    // is taken over.
    EXPECT_TRUE(port.Open(pty.SlaveName(), {}, &error)) << error.text;
}

// Another user's TIOCEXCL makes open() fail with EBUSY: the same message as another opener's
// flock. As root the opener becomes a normal user first, as only root passes TIOCEXCL.
TEST_F(PortLockOnPty, TiocexclOfAnotherOpenerGivesTheInUseMessage)
{
    // A bare open makes no lock file and takes no flock, so TIOCEXCL alone stands in the way.
    // O_NOCTTY keeps the terminal from becoming the controlling one.
    const int holder = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    std::string said;
    if (::geteuid() != 0) {
        OpenError error;
        EXPECT_FALSE(port.Open(pty.SlaveName(), {}, &error));
        said = std::to_string(int(error.kind)) + " " + error.text;
    } else {
        constexpr uid_t kNobody = 65534;
        // Gives the unprivileged child access to the device, so that its open fails for TIOCEXCL
        // and not for missing permission.
        ASSERT_EQ(::chown(pty.SlaveName().c_str(), kNobody, kNobody), 0);
        int fromChild[2];
        ASSERT_EQ(::pipe(fromChild), 0);
        // Giving up root cannot be undone here, so a child does it and sends its result back as
        // text.
        const pid_t child = ::fork();
        if (child == 0) {
            std::string text = "no user change";
            // The group goes first: once the user is no longer root, changing the group is not
            // permitted.
            if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                SerialPort other;
                OpenError error;
                text = other.Open(pty.SlaveName(), {}, &error) ? "opened" : std::to_string(int(error.kind)) + " " + error.text;
            }
            (void)!::write(fromChild[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fromChild[1]);
        char buffer[256];
        ssize_t n = 0;
        // Ends at end of file, which comes once the child has exited, as the parent has closed its
        // own write end.
        while ((n = ::read(fromChild[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, std::size_t(n));
        ::close(fromChild[0]);
        ::waitpid(child, nullptr, 0);
    }
    ::close(holder);
    // Kind and message travel as one string, so both branches end in the same comparison.
    EXPECT_EQ(said, std::to_string(int(OpenError::Kind::kInUse)) + " Another program is using the port");
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the refused opener's lock goes with it";
}

} // namespace
} // namespace movara::line
