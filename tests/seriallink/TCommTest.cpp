/*
 * Runs TComm against a pseudo-terminal: the component opens the slave by name, while the test
 * plays the device at the master, writing bytes in and reading back what was sent. What the
 * component reports is gathered by QSignalSpy, so a test has to run its event loop, by a wait,
 * before it can see chunks or a loss that come from the port's own thread. Tests that set a rate,
 * a parity or a gap timeout before the first open do so ahead of OpenOnPty(). The program is also
 * its own helper: started with --hold-port, it takes the port as a second process.
 */
#include "PtyPair.h"

#include "LineTiming.h"
#include "PortList.h"
#include "ReplyAssembly.h"
#include "SendFrame.h"
#include "TComm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace movara {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into the unnamed
// namespace below for a type declared outside it.
void PrintTo(const TimingRow& row, std::ostream* out) { *out << row.baudRate; }

namespace {

using test::PtyPair;

// Bytes that differ from position to position, so a reordering or a wrong cut shows.
QByteArray Pattern(int count, int seed)
{
    QByteArray bytes(count, '\0');
    // 7 shares no factor with 256, so the values repeat only after 256 positions: seed 3 gives 3,
    // 10, 17 and so on, and 3 again at position 256.
    for (int i = 0; i < count; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

// The delivered chunks, in hex.
std::vector<std::string> Received(const QSignalSpy& spy)
{
    // One entry for each emission, so a comparison checks the cuts as well as the bytes: "ab" then
    // "cd" gives {"6162", "6364"}, while one chunk gives {"61626364"}.
    std::vector<std::string> chunks;
    for (const QList<QVariant>& call : spy)
        chunks.push_back(call.at(0).toByteArray().toHex().toStdString());
    return chunks;
}

qsizetype ReceivedBytes(const QSignalSpy& spy)
{
    // Counts bytes whatever the cuts, so a test can wait for the data to be complete and only then
    // judge how it was cut.
    qsizetype total = 0;
    for (const QList<QVariant>& call : spy)
        total += call.at(0).toByteArray().size();
    return total;
}

// The port still works both ways. Bytes that were on the line before (a rival reader's
// leftovers) may come first, in chunks of their own.
void ExpectStillSendsAndReads(TComm& comm, PtyPair& pty)
{
    const std::uint8_t byte = 0x42;
    EXPECT_TRUE(comm.Write(&byte, 1));
    EXPECT_EQ(pty.Read(1).toHex(), "42");
    // The spy exists before the device writes, so the answer cannot slip past it.
    QSignalSpy received(&comm, &TComm::ReceiveData);
    ASSERT_TRUE(pty.Write(QByteArray::fromHex("c0de")));
    std::string all;
    QElapsedTimer clock;
    clock.start();
    // The text is rebuilt from all chunks in each pass, because the two bytes may come in separate
    // chunks and leftovers may stand before them; hence the test on the end of the text. A pass
    // waits at most 100 ms, so the 5 s limit is looked at often enough.
    while (!all.ends_with("c0de") && clock.elapsed() < 5000) {
        received.wait(100);
        all.clear();
        for (const std::string& chunk : Received(received))
            all += chunk;
    }
    EXPECT_TRUE(all.ends_with("c0de")) << all;
}

// The port stays closed in SetUp(), because several tests first set the line, or put bytes on it,
// before they open. A failed ASSERT in SetUp() keeps the test body from running without a
// pseudo-terminal.
class TCommOnPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }

    // Opens `comm` on the pty's slave, failing the test with the reason otherwise.
    void OpenOnPty(TComm& c)
    {
        c.SetCommName(pty.SlaveName());
        QString reason;
        // An ASSERT leaves only this helper; the body of the calling test goes on after it.
        ASSERT_TRUE(c.Open(&reason)) << reason.toStdString();
        ASSERT_TRUE(c.IsOpen());
    }

    // Declared before comm and so destroyed after it: the component is gone before the master's
    // owner is.
    PtyPair pty;
    TComm comm;
};

// --- opening ---------------------------------------------------------------------------------

struct OpenFailureCase {
    const char* name;
    // A kind and not a path, because the temporary paths exist only once the test body runs.
    enum Kind { Missing, RegularFile, DevNull, Directory } kind;
    const char* reason;
};

void PrintTo(const OpenFailureCase& row, std::ostream* out) { *out << row.name; }

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailure, FailsWithTheSystemText)
{
    // The directory is new and empty, so a name inside it is sure to be missing.
    QTemporaryDir dir;
    QTemporaryFile file;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(file.open());
    QString name;
    switch (GetParam().kind) {
    case OpenFailureCase::Missing: name = dir.path() + "/no-such-tty"; break;
    case OpenFailureCase::RegularFile: name = file.fileName(); break;
    case OpenFailureCase::DevNull: name = "/dev/null"; break;
    case OpenFailureCase::Directory: name = dir.path(); break;
    }
    TComm comm;
    comm.SetCommName(name);
    QString reason;
    EXPECT_FALSE(comm.Open(&reason));
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(reason.toStdString(), GetParam().reason);
    // After a failed open a write has to be refused as well, not just IsOpen() be false.
    const std::uint8_t byte = 0x01;
    EXPECT_FALSE(comm.Write(&byte, 1));
    comm.Close(); // closing a port that is not open does nothing
}

// The texts are the system's messages for ENOENT, ENOTTY and EISDIR. A regular file and /dev/null
// can be opened, but they are no terminals and answer terminal calls with ENOTTY; a directory
// already refuses to be opened for writing.
INSTANTIATE_TEST_SUITE_P(NotASerialPort, OpenFailure, ::testing::Values(
    OpenFailureCase{"MissingPath", OpenFailureCase::Missing, "No such file or directory"},
    OpenFailureCase{"RegularFile", OpenFailureCase::RegularFile, "Inappropriate ioctl for device"},
    OpenFailureCase{"DevNull", OpenFailureCase::DevNull, "Inappropriate ioctl for device"},
    OpenFailureCase{"Directory", OpenFailureCase::Directory, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCommOnPty, OpenTwiceFailsAndKeepsThePortWorking)
{
    OpenOnPty(comm);
    QString reason;
    EXPECT_FALSE(comm.Open(&reason));
    EXPECT_EQ(reason, "Device is already open");
    EXPECT_TRUE(comm.IsOpen());
    // Traffic after the refused call shows that the second Open() did not touch the port already
    // held.
    const std::uint8_t bytes[] = {0x11, 0x22};
    EXPECT_TRUE(comm.Write(bytes, 2));
    EXPECT_EQ(pty.Read(2).toHex(), "1122");
}

TEST_F(TCommOnPty, SecondOwnerOfTheSameNameIsRefusedUntilTheFirstCloses)
{
    OpenOnPty(comm);
    // Both objects live in one process, so the refusal must not depend on the owner being another
    // process. The last Open() shows that Close() gave the lock back.
    TComm second;
    second.SetCommName(pty.SlaveName());
    QString reason;
    EXPECT_FALSE(second.Open(&reason));
    EXPECT_EQ(reason, "Permission error while locking the device");
    comm.Close();
    EXPECT_TRUE(second.Open(&reason)) << reason.toStdString();
}

TEST_F(TCommOnPty, PortHeldByAnotherProcessIsRefused)
{
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {"--hold-port", pty.SlaveName()});
    ASSERT_TRUE(holder.waitForStarted());
    // Output may come in parts, so this waits for a whole line. The ASSERT ends the test if
    // nothing arrives for 10 s; once the line is there, the helper has finished its own Open().
    while (!holder.canReadLine())
        ASSERT_TRUE(holder.waitForReadyRead(10000)) << "the holding process said nothing";
    ASSERT_EQ(holder.readLine().trimmed(), "held");

    comm.SetCommName(pty.SlaveName());
    QString reason;
    EXPECT_FALSE(comm.Open(&reason));
    EXPECT_EQ(reason, "Permission error while locking the device");

    // Closing the helper's stdin gives it end of file, so it leaves its loop and exits. Waiting
    // for that exit comes before the next Open(), which would otherwise race with the release of
    // the port.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_TRUE(comm.Open(&reason)) << reason.toStdString();
}

// The lock file is per name; the device's flock refuses a second opener through a symlink, and
// the first owner goes on undisturbed.
TEST_F(TCommOnPty, SecondOwnerUnderAnotherNameIsRefused)
{
    QTemporaryDir dir;
    const QString link = dir.path() + "/ttyOther";
    ASSERT_TRUE(QFile::link(pty.SlaveName(), link));
    OpenOnPty(comm);
    QSignalSpy lost(&comm, &TComm::PortLost);
    QSignalSpy received(&comm, &TComm::ReceiveData);
    TComm second;
    second.SetCommName(link);
    QString reason;
    EXPECT_FALSE(second.Open(&reason));
    EXPECT_EQ(reason, "Another program is using the port");
    EXPECT_FALSE(second.IsOpen());

    // The refused open must have left the first owner's line alone, so bytes are passed in both
    // directions before the loss count is checked.
    ASSERT_TRUE(pty.Write(QByteArray::fromHex("0102")));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(Received(received), std::vector<std::string>{"0102"});
    const std::uint8_t byte = 0x33;
    EXPECT_TRUE(comm.Write(&byte, 1));
    EXPECT_EQ(pty.Read(1).toHex(), "33");
    EXPECT_EQ(lost.count(), 0);

    // With the first owner gone, the same object that was refused can open through the symlink
    // without being set up again.
    comm.Close();
    EXPECT_TRUE(second.Open(&reason)) << reason.toStdString();
}

// Another reader of the same device (a program that takes no lock) sometimes takes the bytes
// Qt was told about, and Qt's read then finds nothing: a read error that is no loss.
TEST_F(TCommOnPty, ReadsThatFindNothingAreNoLoss)
{
    // Opened first: the port's TIOCEXCL keeps a normal user's later openers out.
    const int rival = ::open(pty.SlaveName().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(rival, 0);
    OpenOnPty(comm);
    QSignalSpy lost(&comm, &TComm::PortLost);
    // Written by the test and read by the rival thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char sink[256];
        while (!done) {
            pollfd p{rival, POLLIN, 0};
            // The 1 ms limit lets the loop notice done soon. The descriptor is non-blocking, so
            // when the port has taken the bytes between poll and read, the read fails at once
            // instead of hanging the thread.
            if (::poll(&p, 1, 1) > 0 && ::read(rival, sink, sizeof sink) < 0)
                std::this_thread::yield();
        }
    });
    // Who gets a byte is a race, so up to 200 single bytes give it many chances. qWait runs the
    // event loop between them, which lets a reported loss be seen and end the loop early.
    for (int i = 0; i < 200 && lost.isEmpty(); ++i) {
        pty.Write(QByteArray(1, char(i)));
        QTest::qWait(1);
    }
    // The order matters: the thread is told to stop and joined before its descriptor is closed,
    // since it would otherwise poll a number that is no longer its own.
    done = true;
    reader.join();
    ::close(rival);
    EXPECT_EQ(lost.count(), 0) << lost.value(0).value(0).toString().toStdString();
    EXPECT_TRUE(comm.IsOpen());
    ExpectStillSendsAndReads(comm, pty);
}

// Without a thread of its own the component behaves the same for its owner.
TEST_F(TCommOnPty, OnTheOwnersThreadSendsReceivesAndSeesTheLoss)
{
    // With Threading::Owner the port works in the test's event loop, so its reads and the loss can
    // only happen inside the waits below.
    TComm own(nullptr, TComm::Threading::Owner);
    OpenOnPty(own);
    QSignalSpy received(&own, &TComm::ReceiveData);
    QSignalSpy arrived(&own, &TComm::BytesArrived);
    QSignalSpy lost(&own, &TComm::PortLost);
    const std::uint8_t bytes[] = {0x01, 0x03};
    ASSERT_TRUE(own.Write(bytes, 2));
    EXPECT_EQ(pty.Read(2).toHex(), "0103");
    EXPECT_GT(own.LastSentEndNs(), 0);
    ASSERT_TRUE(pty.Write(QByteArray::fromHex("a1a2")));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(Received(received), std::vector<std::string>{"a1a2"});
    // Only ReceiveData was waited for, so BytesArrived has to have been emitted by the time the
    // chunk is delivered.
    EXPECT_EQ(Received(arrived), std::vector<std::string>{"a1a2"});
    EXPECT_GT(own.LastReceivedNs(), 0);
    pty.CloseMaster();
    ASSERT_TRUE(lost.wait(5000));
    EXPECT_FALSE(own.IsOpen());
}

TEST_F(TCommOnPty, NameIsHandedOverUnchanged)
{
    // A full path and a symlink to it (as socat makes) both open the same device.
    QTemporaryDir dir;
    const QString link = dir.path() + "/ttyLink";
    ASSERT_TRUE(QFile::link(pty.SlaveName(), link));
    // Each pass must end with Close(), as the second Open() would otherwise fail on a device that
    // is already open. CommName() has to give back the link itself, not the path it leads to.
    for (const QString& name : {pty.SlaveName(), link}) {
        SCOPED_TRACE(name.toStdString());
        comm.SetCommName(name);
        QString reason;
        ASSERT_TRUE(comm.Open(&reason)) << reason.toStdString();
        EXPECT_EQ(comm.CommName(), name);
        const std::uint8_t byte = 0x5A;
        EXPECT_TRUE(comm.Write(&byte, 1));
        EXPECT_EQ(pty.Read(1).toHex(), "5a");
        comm.Close();
        EXPECT_FALSE(comm.IsOpen());
    }
}

struct LineCase {
    const char* name;
    TParity parity;
    TStopBits stopBits;
};

void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

// TCommOnPty is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class LineSettingsBeforeOpen : public TCommOnPty, public ::testing::WithParamInterface<LineCase> {};

// A pseudo-terminal refuses even parity on an open port and has no modem lines; neither may
// fail the open.
TEST_P(LineSettingsBeforeOpen, OpenSucceedsOnAPty)
{
    comm.SetParity(GetParam().parity);
    comm.SetStopBits(GetParam().stopBits);
    comm.SetBaudRate(19200);
    OpenOnPty(comm);
    // Parity is not compared, since a pseudo-terminal does not keep PARENB. Rate, eight data bits,
    // stop bits and the absence of hardware flow control must hold for each row.
    const termios line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B19200));
    EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, GetParam().stopBits == TStopBits::Two);
    EXPECT_EQ(line.c_cflag & (CRTSCTS), tcflag_t(0));
}

INSTANTIATE_TEST_SUITE_P(Lines, LineSettingsBeforeOpen, ::testing::Values(
    LineCase{"N81", TParity::None, TStopBits::One},
    LineCase{"O81", TParity::Odd, TStopBits::One},
    LineCase{"E81", TParity::Even, TStopBits::One},
    LineCase{"N82", TParity::None, TStopBits::Two}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCommOnPty, OpenDiscardsWhatWasPending)
{
    // Bytes the device sent before the open are not delivered.
    ASSERT_TRUE(pty.Write("stale"));
    OpenOnPty(comm);
    QSignalSpy chunks(&comm, &TComm::ReceiveData);
    ASSERT_TRUE(pty.Write("new"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReceivedBytes(chunks) >= 3; }, 5000));
    // If "stale" were delivered, its five bytes would already satisfy the wait for three. The
    // further 100 ms leave time for a late chunk, and the comparison then allows "new" (6e 65 77)
    // alone.
    QTest::qWait(100);
    EXPECT_EQ(Received(chunks), std::vector<std::string>{"6e6577"});
}

// --- baud rate -------------------------------------------------------------------------------

TEST_F(TCommOnPty, BaudRateChangesOnTheOpenPort)
{
    comm.SetBaudRate(1200);
    OpenOnPty(comm);
    // A termios is a copy taken at one moment, so it is fetched again after each change of rate.
    termios line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B1200));

    comm.SetBaudRate(19200);
    line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B19200));
    EXPECT_EQ(comm.BaudRate(), 19200);

    // A rate the port refuses leaves it as it was, silently.
    comm.SetBaudRate(0);
    line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B19200));
    EXPECT_TRUE(comm.IsOpen());
    ExpectStillSendsAndReads(comm, pty);
}

// Qt itself refuses these rates; the open must still succeed, keeping the rate the port had.
TEST_F(TCommOnPty, RefusedRateDoesNotFailTheOpen)
{
    for (std::int32_t refused : {0, -9600}) {
        SCOPED_TRACE(refused);
        // The first open puts a known rate on the line. The master stays open, so the terminal
        // keeps 2400 after the close, and the second open, with the refused rate, has to find and
        // leave it there.
        comm.SetBaudRate(2400);
        OpenOnPty(comm);
        comm.Close();
        comm.SetBaudRate(refused);
        OpenOnPty(comm);
        const termios line = pty.Line();
        EXPECT_EQ(cfgetospeed(&line), speed_t(B2400));
        const std::uint8_t byte = 0x24;
        EXPECT_TRUE(comm.Write(&byte, 1));
        EXPECT_EQ(pty.Read(1).toHex(), "24");
        comm.Close();
    }
}

// --- writing ---------------------------------------------------------------------------------

TEST_F(TCommOnPty, WriteQueuesACopyAndRefusesWhatCannotBeSent)
{
    const std::uint8_t early[] = {0xEE};
    EXPECT_FALSE(comm.Write(early, 1)) << "port not open yet";
    OpenOnPty(comm);
    // An empty write is refused on an open port too.
    EXPECT_FALSE(comm.Write(early, 0));
    {
        // The buffer is overwritten and then freed before the device's bytes are read. A Write()
        // that kept only the pointer could send zeros or freed memory.
        std::vector<std::uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
        EXPECT_TRUE(comm.Write(frame.data(), int(frame.size())));
        frame.assign(frame.size(), 0x00); // the queued bytes are a copy
    }
    // Nothing of the refused writes came before the frame.
    EXPECT_EQ(pty.Read(8).toHex(), "010300000002c40b");
    comm.Close();
    EXPECT_FALSE(comm.Write(early, 1));
}

// --- receiving -------------------------------------------------------------------------------

struct Piece {
    // The device sleeps this long before it writes the piece; 0 for the first piece of each row.
    int gapBeforeMs;
    QByteArray bytes;
};

// Pieces are what the device writes, chunks what the component must hand over. The two counts are
// independent: three pieces may make one chunk, and one piece may make three.
struct ChunkCase {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<QByteArray> chunks;
};

// The gaps lie far from the timeout on both sides, 5 ms against 60 and 250 ms against 60, so that
// ordinary scheduling delays do not change which side a gap falls on.
constexpr int kGapTimeoutMs = 60;
constexpr int kShortGapMs = 5;
constexpr int kLongGapMs = 250;

// Long enough for the largest row, which takes 2058 bytes. The other pattern starts from a
// different seed, so the place where two pieces join can be told from a continued pattern.
const QByteArray kBig = Pattern(2100, 3);
const QByteArray kOther = Pattern(600, 101);

// A chunk ends at a long gap or at 1024 bytes, whichever comes first. In CutAcrossPieces 600 bytes
// are followed after 5 ms by 600 more: the first chunk takes 424 of them to reach 1024, and the
// other 176 form the second. Exactly1024ThenMore shows that a full chunk followed by silence
// leaves no empty chunk behind.
const std::vector<ChunkCase> kChunkCases = {
    {"ShortGapsMakeOneChunk", {{0, "ab"}, {kShortGapMs, "cd"}, {kShortGapMs, "ef"}}, {"abcdef"}},
    {"LongGapsSplit", {{0, "ab"}, {kLongGapMs, "cd"}, {kLongGapMs, "ef"}}, {"ab", "cd", "ef"}},
    {"MixedGaps", {{0, "ab"}, {kShortGapMs, "cd"}, {kLongGapMs, "ef"}, {kShortGapMs, "gh"}},
     {"abcd", "efgh"}},
    {"CutAt1024", {{0, kBig.left(1500)}}, {kBig.left(1024), kBig.mid(1024, 476)}},
    {"TwoFullChunksAndARest", {{0, kBig.left(2058)}},
     {kBig.left(1024), kBig.mid(1024, 1024), kBig.mid(2048, 10)}},
    {"CutAcrossPieces", {{0, kBig.left(600)}, {kShortGapMs, kOther}},
     {kBig.left(600) + kOther.left(424), kOther.mid(424)}},
    {"Exactly1024ThenMore", {{0, kBig.left(1024)}, {kLongGapMs, "z"}}, {kBig.left(1024), "z"}},
};

void PrintTo(const ChunkCase& row, std::ostream* out) { *out << row.name; }

// The bool says whether the owner's thread is blocked while the device writes.
class ChunkCutting : public TCommOnPty,
                     public ::testing::WithParamInterface<std::tuple<ChunkCase, bool>> {};

// The owner's thread may be blocked (the window pauses it) while bytes arrive: the cuts must
// not change, because the gaps are measured on the port's own thread.
TEST_P(ChunkCutting, CutsByGapAndSize)
{
    // Not a structured binding: clang before 16 cannot capture one in the lambdas below.
    const ChunkCase& row = std::get<0>(GetParam());
    const bool ownerBusy = std::get<1>(GetParam());
    comm.SetReadIntervalTimeout(kGapTimeoutMs);
    OpenOnPty(comm);
    QSignalSpy chunks(&comm, &TComm::ReceiveData);

    qsizetype total = 0;
    int writingMs = 0;
    for (const Piece& piece : row.pieces) {
        total += piece.bytes.size();
        writingMs += piece.gapBeforeMs;
    }
    // Writing needs its own thread, because this one is either asleep or running the event loop
    // while the pieces go out.
    std::thread device([&] {
        for (const Piece& piece : row.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.gapBeforeMs));
            pty.Write(piece.bytes);
        }
    });
    // Long enough for all pieces to be written and the last gap to run out before this thread
    // handles an event. For MixedGaps that is 0 + 5 + 250 + 5 ms of writing and 180 ms more, 440
    // ms in all.
    if (ownerBusy)
        QThread::msleep(writingMs + 3 * kGapTimeoutMs);
    // Waits for bytes, not for a number of chunks, so wrong cuts fail in the comparison below and
    // not as a timeout.
    const bool complete = QTest::qWaitFor([&] { return ReceivedBytes(chunks) >= total; }, 10000);
    // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
    // the whole program.
    device.join();
    ASSERT_TRUE(complete) << ReceivedBytes(chunks) << " of " << total << " bytes";

    std::vector<std::string> expected;
    for (const QByteArray& chunk : row.chunks)
        expected.push_back(chunk.toHex().toStdString());
    EXPECT_EQ(Received(chunks), expected);
}

INSTANTIATE_TEST_SUITE_P(Chunks, ChunkCutting,
    ::testing::Combine(::testing::ValuesIn(kChunkCases), ::testing::Bool()),
    [](const auto& info) {
        // Each row runs twice and needs two different names, such as CutAt1024_OwnerBusy and
        // CutAt1024_OwnerIdle.
        return std::string(std::get<0>(info.param).name)
            + (std::get<1>(info.param) ? "_OwnerBusy" : "_OwnerIdle");
    });

TEST_F(TCommOnPty, ChunksHandedOverBeforeCloseAreStillDelivered)
{
    comm.SetReadIntervalTimeout(10);
    OpenOnPty(comm);
    QSignalSpy chunks(&comm, &TComm::ReceiveData);
    ASSERT_TRUE(pty.Write("abc"));
    // Blocked owner: the chunk is cut and queued meanwhile, then the port is closed.
    QThread::msleep(400);
    // No event loop has run since the write, so the spy is still empty here. The chunk waits in
    // the owner's queue, and Close() must not throw it away.
    comm.Close();
    ASSERT_TRUE(chunks.wait(5000));
    EXPECT_EQ(Received(chunks), std::vector<std::string>{"616263"});
}

// --- losing the port -------------------------------------------------------------------------

double ProcessCpuMs()
{
    // This clock adds up all threads of the process, so a busy loop on the port's own thread
    // counts too.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

TEST_F(TCommOnPty, FarEndClosingIsReportedOnceAndClosesThePort)
{
    OpenOnPty(comm);
    QSignalSpy lost(&comm, &TComm::PortLost);
    pty.CloseMaster();
    ASSERT_TRUE(lost.wait(5000));
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_FALSE(lost.at(0).at(0).toString().isEmpty());
    const std::uint8_t byte = 0x01;
    EXPECT_FALSE(comm.Write(&byte, 1));

    // Left open, Qt would spin on ReadError at full CPU.
    const double cpuBefore = ProcessCpuMs();
    QTest::qWait(500);
    // A thread spinning through the 500 ms wait would use about 500 ms of CPU time; the limit is
    // half of that.
    EXPECT_LT(ProcessCpuMs() - cpuBefore, 250.0);
    EXPECT_EQ(lost.count(), 1);

    // The component is usable again on another port.
    comm.Close();
    PtyPair next;
    ASSERT_TRUE(next.Ok());
    comm.SetCommName(next.SlaveName());
    QString reason;
    ASSERT_TRUE(comm.Open(&reason)) << reason.toStdString();
    EXPECT_TRUE(comm.Write(&byte, 1));
    EXPECT_EQ(next.Read(1).toHex(), "01");
    // Neither the Close() after the loss nor the move to another port may count as a second loss.
    EXPECT_EQ(lost.count(), 1);
}

TEST_F(TCommOnPty, ClosingByTheOwnerIsNoLoss)
{
    OpenOnPty(comm);
    QSignalSpy lost(&comm, &TComm::PortLost);
    comm.Close();
    pty.CloseMaster();
    // Leaves time for a late report, with the event loop running so that the spy would record it.
    QTest::qWait(200);
    EXPECT_EQ(lost.count(), 0);
}

TEST_F(TCommOnPty, DestructionClosesThePort)
{
    {
        TComm owner;
        OpenOnPty(owner);
        // poll reports a hang-up even when only POLLIN is asked for, so 0 means that there is
        // nothing to read and that the slave is still open.
        pollfd p{pty.Master(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 0) << "slave should be open";
    }
    // With the slave closed the master reports a hang-up.
    pollfd p{pty.Master(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
}

// --- SendFrame ------------------------------------------------------------------------------

TEST_F(TCommOnPty, SendFrameDropsTheGatheredReplyAndSendsTheFrame)
{
    OpenOnPty(comm);
    ReplyAssembly assembly;
    const std::uint8_t partial[] = {0x01, 0x03, 0x04};
    assembly.AcceptChunk(partial, 3);
    // Makes sure that there is something to drop; without it the zero after SendFrame() would
    // prove nothing.
    ASSERT_GT(assembly.Gathered(), 0);

    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    EXPECT_TRUE(SendFrame(comm, assembly, request, sizeof(request)));
    EXPECT_EQ(assembly.Gathered(), 0);
    EXPECT_EQ(pty.Read(8).toHex(), "010300000002c40b");
}

// --- timing table ---------------------------------------------------------------------------

class TimingTable : public ::testing::TestWithParam<TimingRow> {};

TEST_P(TimingTable, RowForEachRate)
{
    const TimingRow want = GetParam();
    const std::optional<TimingRow> row = TimingForBaud(want.baudRate);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->baudRate, want.baudRate);
    EXPECT_EQ(row->SpeedClass, want.SpeedClass);
    EXPECT_EQ(row->ReadIntervalTimeout, want.ReadIntervalTimeout);
    EXPECT_EQ(row->settlePauseMs, want.settlePauseMs);
    // The pause can be had from the row or from the speed class, and both ways must agree.
    EXPECT_EQ(SettlePauseMs(want.SpeedClass), want.settlePauseMs);
}

INSTANTIATE_TEST_SUITE_P(Rates, TimingTable, ::testing::Values(
    TimingRow{1200, 0, 160, 320}, TimingRow{2400, 1, 80, 160}, TimingRow{4800, 2, 60, 80},
    TimingRow{9600, 3, 30, 40}, TimingRow{19200, 4, 10, 20}),
    [](const auto& info) { return "Baud" + std::to_string(info.param.baudRate); });

TEST(TimingTableOutside, RatesOutsideTheTableHaveNoRow)
{
    // 9601 stands next to a rate in the table: the match is exact, with no nearest row.
    for (int rate : {0, -9600, 300, 9601, 38400, 115200})
        EXPECT_FALSE(TimingForBaud(rate).has_value()) << rate;
}

// --- port list -------------------------------------------------------------------------------

TEST(PortList, NamesAreFullDevicePaths)
{
    // Listed ports are real devices (on these machines the console): never opened here.
    for (const QString& name : ListSerialPorts())
        EXPECT_TRUE(name.startsWith('/')) << name.toStdString();
}

} // namespace
} // namespace movara

// Run with --hold-port NAME, this program holds NAME open until its stdin closes: the other
// process for the exclusive-use test.
static int HoldPort(const QString& name)
{
    movara::TComm comm;
    comm.SetCommName(name);
    QString reason;
    const bool ok = comm.Open(&reason);
    std::printf("%s\n", ok ? "held" : qPrintable("failed: " + reason));
    // Stdout is a pipe here and so fully buffered; without the flush the waiting test would not
    // see the line until this process ends.
    std::fflush(stdout);
    // A refused open waits for the end of stdin as well, and only then returns 1.
    while (std::getchar() != EOF) {
    }
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    // Comes first, because applicationFilePath(), the spies' waits and the component's events rely
    // on an application object.
    QCoreApplication app(argc, argv);
    // Decided before GoogleTest starts, so the helper process runs no tests.
    if (argc == 3 && QByteArray(argv[1]) == "--hold-port")
        return HoldPort(QString::fromLocal8Bit(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
