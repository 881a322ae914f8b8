/*
 * Drives a SerialPort on the slave end of a pseudo-terminal while the test plays the device on the
 * master end. The fixture holds both ends, and OpenOnPty joins them; after that, bytes written on
 * one side are checked on the other, and line settings are checked through the terminal's termios.
 * Loss is produced by closing the master, and competition by a second descriptor on the slave. The
 * failing opens use ordinary files and folders instead of a pseudo-terminal, and check that the
 * lock file is gone afterwards.
 */
#include "Pty.h"

#include "PortLock.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace movara::line {
namespace {

using test::Pty;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Reads until `count` bytes have come or the deadline passes.
std::string ReadFrom(SerialPort& port, std::size_t count, Clock::duration within = 5s)
{
    // The result can be longer than asked for, because each read is appended whole, and shorter
    // when the deadline or a loss ends the loop.
    std::string got;
    const auto deadline = Clock::now() + within;
    std::uint8_t buffer[4096];
    while (got.size() < count) {
        const ReadResult r = port.Read(buffer, deadline);
        // A kNothing before the deadline is not the end: the loop tries again with the same
        // deadline, so repeated empty reads don't stretch the total wait.
        if (r.status == ReadStatus::kLost || (r.status == ReadStatus::kNothing && Clock::now() >= deadline))
            break;
        got.append(reinterpret_cast<const char*>(buffer), r.count);
    }
    return got;
}

// A private folder that goes away with the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "line-test-XXXXXX").string();
        // A failed mkdtemp leaves an empty path, which a test can check before using the folder.
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir()
    {
        // The overload with an error code doesn't throw for a failed removal, which would end the
        // program if it escaped a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The port is declared after the pty and is therefore destroyed first, so it closes while the
// master end still exists.
class SerialPortOnPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }
    void OpenOnPty(SerialPort& p, const LineSettings& settings = {})
    {
        OpenError error;
        // A failed ASSERT returns from this helper alone; the test body that called it carries on.
        ASSERT_TRUE(p.Open(pty.SlaveName(), settings, &error)) << error.text;
    }
    Pty pty;
    SerialPort port;
};

// --- the line settings, read back on the master ----------------------------------------------

struct LineCase {
    const char* name;
    LineSettings settings;
    speed_t speed;
    bool parodd; // a pseudo-terminal drops PARENB, so PARODD is what shows of the parity
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class LineSettingsOnOpen : public SerialPortOnPty, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsOnOpen, AreInTheSlavesTermios)
{
    OpenOnPty(port, GetParam().settings);
    const termios t = pty.Line();
    EXPECT_EQ(cfgetospeed(&t), GetParam().speed);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & CSTOPB, tcflag_t(0));
    EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t(0));
    // Even and no parity both leave PARODD clear, so this comparison tells odd from the other two
    // but not those two from each other.
    EXPECT_EQ((t.c_cflag & PARODD) != 0, GetParam().parodd);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0)) << "raw";
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0)) << "raw";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK), tcflag_t(0)) << "raw";
}

INSTANTIATE_TEST_SUITE_P(Lines, LineSettingsOnOpen, ::testing::Values(
    LineCase{"N1200", {1200, 8, Parity::None}, B1200, false},
    LineCase{"O2400", {2400, 8, Parity::Odd}, B2400, true},
    LineCase{"E4800", {4800, 8, Parity::Even}, B4800, false},
    LineCase{"N9600", {9600, 8, Parity::None}, B9600, false},
    LineCase{"O19200", {19200, 8, Parity::Odd}, B19200, true},
    LineCase{"N38400", {38400, 8, Parity::None}, B38400, false},
    LineCase{"N115200", {115200, 8, Parity::None}, B115200, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortOnPty, RateAndParityChangeOnTheOpenPort)
{
    OpenOnPty(port, {1200, 8, Parity::Odd});
    EXPECT_TRUE(port.SetBaudRate(19200));
    termios t = pty.Line();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    // Start, eight data, parity and stop bits make the 11: 11e9 / 19200 = 572916.67 ns. The parity
    // bit counts although the pseudo-terminal dropped PARENB, since the time follows the parity
    // asked for.
    EXPECT_EQ(port.CharacterNs(), 572917); // 11 bits at 19200, rounded up

    // Parity off clears PARODD too; left behind it would make the line odd again.
    EXPECT_TRUE(port.SetParity(Parity::None));
    t = pty.Line();
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), tcflag_t(0));
    // A pseudo-terminal refuses parity (it drops PARENB), so both report false; PARODD shows
    // which was asked for.
    EXPECT_FALSE(port.SetParity(Parity::Odd));
    EXPECT_NE(pty.Line().c_cflag & PARODD, tcflag_t(0));
    EXPECT_FALSE(port.SetParity(Parity::Even));
    EXPECT_EQ(pty.Line().c_cflag & PARODD, tcflag_t(0));
    // The settings keep the last parity asked for, even though SetParity returned false.
    EXPECT_EQ(port.Settings().parity, Parity::Even);

    // Rates the system has no name for leave the port as it was.
    for (std::int32_t refused : {0, -9600, 12345}) {
        // Zero, a negative rate and a positive one without a termios constant are all refused, and
        // the 19200 set earlier must survive each attempt.
        EXPECT_FALSE(port.SetBaudRate(refused)) << refused;
        t = pty.Line();
        EXPECT_EQ(cfgetospeed(&t), speed_t(B19200)) << refused;
    }
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortOnPty, RefusedRateDoesNotFailTheOpen)
{
    OpenOnPty(port, {2400});
    port.Close();
    // The terminal keeps its termios while the master stays open, so the 2400 of the first open is
    // still there when this open's rate is refused.
    OpenOnPty(port, {0});
    const termios t = pty.Line();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    // 10e9 / 2400 = 4166666.67 ns, rounded up. Computing from the requested rate of 0 would divide
    // by zero.
    EXPECT_EQ(port.CharacterNs(), 4166667) << "10 bits at the rate in effect";
}

// A pseudo-terminal has no modem lines: a warning, not a failure.
TEST_F(SerialPortOnPty, MissingModemLinesAreAWarning)
{
    OpenOnPty(port);
    EXPECT_NE(port.Warning().find("DTR"), std::string::npos) << port.Warning();
    EXPECT_TRUE(port.IsOpen());
}

// --- reading and writing ----------------------------------------------------------------------

TEST_F(SerialPortOnPty, WritesWholeAndReadsWithADeadline)
{
    OpenOnPty(port);
    // More than a pseudo-terminal's buffer holds: the write waits for room, and all arrive.
    std::string big(20000, '\0');
    // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
    // repeats. That includes carriage return and XON/XOFF, which a line that is not raw would
    // change or swallow.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    std::string got;
    // The reader must run alongside the write: with nobody emptying the buffer, the write would
    // wait for room until its deadline. The join comes before got is compared, as the thread
    // assigns it.
    std::thread device([&] { got = pty.Read(big.size()); });
    EXPECT_TRUE(port.Write(Bytes(big), Clock::now() + 5s));
    device.join();
    EXPECT_EQ(got, big);

    // Nothing there: kNothing once the deadline has passed, and no loss.
    std::uint8_t buffer[64];
    const auto start = Clock::now();
    ReadResult r = port.Read(buffer, start + 50ms);
    EXPECT_EQ(r.status, ReadStatus::kNothing);
    // The bound sits 5 ms below the 50 ms asked for, leaving room for timer rounding.
    EXPECT_GE(Clock::now() - start, 45ms);
    // A deadline in the distant past turns the read into a poll that doesn't wait. An
    // implementation that subtracts the current time from this value must not let it overflow.
    r = port.Read(buffer, Clock::time_point::min());
    EXPECT_EQ(r.status, ReadStatus::kNothing);

    ASSERT_TRUE(pty.Write("reply"));
    EXPECT_EQ(ReadFrom(port, 5), "reply");
    EXPECT_FALSE(port.IsLost());
}

TEST_F(SerialPortOnPty, OpenAndDiscardDropWhatWasPending)
{
    // Written before the port opens, so these bytes are already queued on the slave and the open
    // itself has to drop them.
    ASSERT_TRUE(pty.Write("stale"));
    OpenOnPty(port);
    std::uint8_t buffer[16];
    EXPECT_EQ(port.Read(buffer, Clock::now() + 50ms).status, ReadStatus::kNothing);
    ASSERT_TRUE(pty.Write("late"));
    // The pause lets the bytes reach the slave's input queue; DiscardInput reports what it
    // dropped, here the 4 of "late".
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.DiscardInput(), 4u);
    ASSERT_TRUE(pty.Write("new"));
    EXPECT_EQ(ReadFrom(port, 3), "new");
}

TEST_F(SerialPortOnPty, FarEndClosingIsALoss)
{
    OpenOnPty(port);
    // Closing the master hangs up the slave, which the next read reports as a loss. The port then
    // gives up its handle by itself, without a call to Close.
    pty.CloseMaster();
    std::uint8_t buffer[16];
    const ReadResult r = port.Read(buffer, Clock::now() + 5s);
    EXPECT_EQ(r.status, ReadStatus::kLost);
    EXPECT_TRUE(port.IsLost());
    EXPECT_EQ(port.LostReason(), "The device was removed or its other end closed");
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), kNoHandle);
    EXPECT_EQ(port.Read(buffer, Clock::now()).status, ReadStatus::kLost) << "reported again, without a wait";
    EXPECT_FALSE(port.Write(Bytes("x"), Clock::now() + 1s));

    // A new open starts afresh.
    Pty next;
    ASSERT_TRUE(next.Ok());
    OpenError error;
    // No Close is needed between the loss and this open, in contrast to a port that is still open,
    // which refuses a second one.
    ASSERT_TRUE(port.Open(next.SlaveName(), {}, &error)) << error.text;
    EXPECT_FALSE(port.IsLost());
}

// Another reader of the same device (a program that takes no lock) sometimes takes the bytes
// the port announced: reads that find nothing are no loss.
TEST_F(SerialPortOnPty, ReadsThatFindNothingAreNoLoss)
{
    // Opened first: the port's TIOCEXCL keeps a normal user's later openers out.
    const int rival = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(rival, 0) << std::strerror(errno);
    OpenOnPty(port);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char sink[256];
        while (!done) {
            // The 1 ms timeout lets the thread notice done even when no bytes come. Its descriptor
            // is non-blocking, so when the port wins the race the read fails at once instead of
            // hanging the thread.
            pollfd p{rival, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0 && ::read(rival, sink, sizeof sink) < 0)
                std::this_thread::yield();
        }
    });
    std::uint8_t buffer[64];
    // The 300 rounds give the two readers many chances to collide; the outcome of a single read
    // isn't checked, as either side may get the byte.
    for (int i = 0; i < 300 && !port.IsLost(); ++i) {
        pty.Write(std::string(1, char(i)));
        port.Read(buffer, Clock::now() + 1ms);
    }
    // The thread is stopped and joined before rival is closed, since it polls that descriptor
    // until it ends.
    done = true;
    reader.join();
    ::close(rival);
    EXPECT_FALSE(port.IsLost()) << port.LostReason();
    ASSERT_TRUE(pty.Write("ok"));
    // A byte that neither reader took may still be queued in front, so just the end of the text is
    // compared.
    EXPECT_TRUE(ReadFrom(port, 2).ends_with("ok"));
}

// --- names ------------------------------------------------------------------------------------

TEST(DevicePathOf, SlashMeansAPathBareMeansDev)
{
    // A bare name gets the /dev/ prefix; one slash anywhere is enough to keep the name unchanged.
    EXPECT_EQ(DevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(DevicePath("pts/3"), "pts/3");
    EXPECT_EQ(DevicePath("a/ttyUSB0"), "a/ttyUSB0");
    EXPECT_EQ(DevicePath("./ttyUSB0"), "./ttyUSB0");
    EXPECT_EQ(DevicePath("/dev/ttyS4"), "/dev/ttyS4");
}

// A name that holds a '/' is opened as the path it is, also relative to the working folder.
TEST_F(SerialPortOnPty, RelativePathOpens)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::filesystem::create_directory(dir.path + "/a");
    std::filesystem::create_symlink(pty.SlaveName(), dir.path + "/a/ttyUSB0");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    OpenError error;
    // The working folder belongs to the whole process, so the result is stored and the folder
    // restored before the ASSERT can leave the test. That also happens before dir is removed.
    const bool opened = port.Open("a/ttyUSB0", {}, &error);
    std::filesystem::current_path(before);
    ASSERT_TRUE(opened) << error.text;
    // The port reports the path as it was given, not made absolute and without following the link.
    EXPECT_EQ(port.Path(), "a/ttyUSB0");
    ASSERT_TRUE(port.Write(Bytes("hi"), Clock::now() + 1s));
    EXPECT_EQ(pty.Read(2), "hi");
}

// One way for an open to fail: where says what the test puts at the name, kind and text what the
// open must report.
struct FailureCase {
    const char* name;
    enum Where { kMissing, kRegularFile, kDevNull, kDirectory } where;
    OpenError::Kind kind;
    const char* text;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class OpenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OpenFailure, GivesTheSystemsText)
{
    TempDir dir;
    std::string name;
    switch (GetParam().where) {
    case FailureCase::kMissing: name = dir.path + "/no-such-tty"; break;
    // Created empty and closed at once. A regular file can be opened, so the refusal comes from
    // the terminal ioctl on it.
    case FailureCase::kRegularFile:
        name = dir.path + "/file";
        ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
        break;
    case FailureCase::kDevNull: name = "/dev/null"; break;
    case FailureCase::kDirectory: name = dir.path; break;
    }
    SerialPort port;
    OpenError error;
    EXPECT_FALSE(port.Open(name, {}, &error));
    EXPECT_EQ(error.kind, GetParam().kind);
    // The expected texts are the C library's English messages for ENOENT, ENOTTY and EISDIR, so
    // the comparison depends on the message language.
    EXPECT_EQ(error.text, GetParam().text);
    EXPECT_FALSE(port.IsOpen());
    // The lock file is looked up by the device path, the same form a bare name would be expanded
    // to.
    EXPECT_FALSE(std::filesystem::exists(PortLock::FileFor(DevicePath(name)))) << "the lock goes with the failed open";
}

INSTANTIATE_TEST_SUITE_P(NotASerialPort, OpenFailure, ::testing::Values(
    FailureCase{"Missing", FailureCase::kMissing, OpenError::Kind::kNotFound, "No such file or directory"},
    FailureCase{"RegularFile", FailureCase::kRegularFile, OpenError::Kind::kNotASerialPort, "Inappropriate ioctl for device"},
    FailureCase{"DevNull", FailureCase::kDevNull, OpenError::Kind::kNotASerialPort, "Inappropriate ioctl for device"},
    FailureCase{"Directory", FailureCase::kDirectory, OpenError::Kind::kNotASerialPort, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortOnPty, OpenTwiceFailsAndKeepsThePort)
{
    OpenOnPty(port);
    OpenError error;
    EXPECT_FALSE(port.Open(pty.SlaveName(), {}, &error));
    EXPECT_EQ(error.kind, OpenError::Kind::kAlreadyOpen);
    EXPECT_EQ(error.text, "Device is already open");
    // The refused open must leave the first connection working, so a byte is sent through it to
    // the master.
    EXPECT_TRUE(port.Write(Bytes("k"), Clock::now() + 1s));
    EXPECT_EQ(pty.Read(1), "k");
}

} // namespace
} // namespace movara::line
