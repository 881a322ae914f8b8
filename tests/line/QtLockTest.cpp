// Our lock against Qt's: Qt's serial port takes its lock file with QLockFile, so a QLockFile on
// the same file is what a Qt program holding the port holds.
#include "Pty.h"

#include "PortLock.h"
#include "SerialPort.h"

#include <QCoreApplication>
#include <QLockFile>

#include <gtest/gtest.h>

#include <filesystem>

namespace movara::line {
namespace {

TEST(QtLock, QtsLockHoldsUsOffAndOursHoldsQtOff)
{
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const std::string file = PortLock::FileFor(pty.SlaveName());
    {
        QLockFile qt(QString::fromStdString(file));
        ASSERT_TRUE(qt.tryLock(0));
        SerialPort port;
        OpenError error;
        EXPECT_FALSE(port.Open(pty.SlaveName(), {}, &error));
        EXPECT_EQ(error.kind, OpenError::Kind::kLocked);
        EXPECT_EQ(error.holderPid, QCoreApplication::applicationPid());
    }
    SerialPort port;
    OpenError error;
    ASSERT_TRUE(port.Open(pty.SlaveName(), {}, &error)) << error.text;
    // Qt reads our lock file as its own kind, names us, and finds it not stale.
    QLockFile qt(QString::fromStdString(file));
    EXPECT_FALSE(qt.tryLock(0));
    EXPECT_EQ(qt.error(), QLockFile::LockFailedError);
    qint64 pid = 0;
    QString host, program;
    ASSERT_TRUE(qt.getLockInfo(&pid, &host, &program));
    EXPECT_EQ(pid, QCoreApplication::applicationPid());
    EXPECT_EQ(program, QCoreApplication::applicationName());
    EXPECT_TRUE(std::filesystem::exists(file));
    port.Close();
    EXPECT_TRUE(qt.tryLock(0));
}

} // namespace
} // namespace movara::line

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
