// The window's component on the rules of the port that it once broke: another program's lock
// in the standard form, the lock file's mode, another user's TIOCEXCL, and relative names.
#include "AsAnotherUser.h"
#include "PtyPair.h"

#include "TComm.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace movara {
namespace {

using test::PtyPair;

QString LockFileOf(const QString& slave) // /dev/pts/N -> /run/lock/LCK..pts_N
{
    return "/run/lock/LCK.." + slave.mid(5).replace('/', '_');
}

class TCommPortRules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }
    void TearDown() override
    {
        comm.Close();
        QFile::remove(LockFileOf(pty.SlaveName()));
    }
    PtyPair pty;
    TComm comm;
};

// A live program's lock in the standard "%10d\n" form holds the port, and stays as it was.
TEST_F(TCommPortRules, StandardFormLockOfALiveProcessHolds)
{
    QFile lock(LockFileOf(pty.SlaveName()));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", 1); // process 1 always lives
    lock.write(text);
    lock.close();
    comm.SetCommName(pty.SlaveName());
    QString reason;
    EXPECT_FALSE(comm.Open(&reason));
    EXPECT_EQ(reason, "Permission error while locking the device");
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readAll(), QByteArray(text));
}

TEST_F(TCommPortRules, LockFileIs0644WhateverTheUmask)
{
    comm.SetCommName(pty.SlaveName());
    const mode_t old = ::umask(0);
    QString reason;
    const bool opened = comm.Open(&reason);
    ::umask(old);
    ASSERT_TRUE(opened) << reason.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(LockFileOf(pty.SlaveName()).toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0644));
}

// Another user's TIOCEXCL: the same text as another opener's flock. As root the opener becomes
// a normal user first, as only root passes TIOCEXCL.
TEST_F(TCommPortRules, AnotherUsersExclusiveOpenGivesTheInUseText)
{
    const QByteArray slave = pty.SlaveName().toLocal8Bit();
    const int holder = ::open(slave.constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    const std::string said = test::AsAnotherUser(slave.toStdString(), [&] {
        // On the caller's thread: no thread is started in a forked child.
        TComm other(nullptr, TComm::Threading::Owner);
        other.SetCommName(pty.SlaveName());
        QString reason;
        return other.Open(&reason) ? std::string("opened") : reason.toStdString();
    });
    ::close(holder);
    EXPECT_EQ(said, "Another program is using the port");
}

// A name holding a '/' is the path it is, also a relative one; /dev/ goes only before bare names.
TEST_F(TCommPortRules, RelativeNameWithASlashOpensAsItIs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir("a"));
    ASSERT_TRUE(QFile::link(pty.SlaveName(), dir.path() + "/a/ttyUSB0"));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    comm.SetCommName("a/ttyUSB0");
    QString reason;
    const bool opened = comm.Open(&reason);
    QDir::setCurrent(before);
    ASSERT_TRUE(opened) << reason.toStdString();
    const std::uint8_t byte = 0x61;
    EXPECT_TRUE(comm.Write(&byte, 1));
    EXPECT_EQ(pty.Read(1).toHex(), "61");
    comm.Close();
    QFile::remove("/run/lock/LCK..a_ttyUSB0");
}

} // namespace
} // namespace movara
