// TPortWatch on a real directory standing in for /dev: which changes wake the port-list refresh.

#include <PortWatch.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/time.h>

namespace {

struct WatchCase {
    const char* name;
    std::function<void(const QDir& dev)> change;
    bool seen;
};

void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write("x");
}

// File times are as coarse as the kernel's clock tick; a directory last changed an hour ago
// stands for /dev as the refresh meets it, seconds after its previous look.
void ChangedLongAgo(const QString& path)
{
    timeval times[2] = {};
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(utimes(QFile::encodeName(path).constData(), times), 0);
}

class PortWatchChange : public ::testing::TestWithParam<WatchCase> {};

TEST_P(PortWatchChange, IsSeenOnlyWhenAnEntryComesOrGoes)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QDir dev(base.filePath(QStringLiteral("dev")));
    ASSERT_TRUE(QDir().mkpath(dev.path()));
    Touch(dev.filePath(QStringLiteral("ttyS0")));
    ChangedLongAgo(dev.path());

    movara::TPortWatch watch({dev.path()});
    EXPECT_TRUE(watch.MayHaveChanged()); // the first look
    EXPECT_TRUE(watch.MayHaveChanged()); // and the one after it
    EXPECT_FALSE(watch.MayHaveChanged());

    GetParam().change(dev);
    if (GetParam().seen) {
        EXPECT_TRUE(watch.MayHaveChanged());
        EXPECT_TRUE(watch.MayHaveChanged());
    }
    EXPECT_FALSE(watch.MayHaveChanged());
}

INSTANTIATE_TEST_SUITE_P(Dev, PortWatchChange, ::testing::Values(
    WatchCase{"PortPlugged", [](const QDir& dev) {
        EXPECT_TRUE(QFile::link(QStringLiteral("/dev/null"), dev.filePath(QStringLiteral("ttyUSB0"))));
    }, true},
    WatchCase{"PortPulled", [](const QDir& dev) {
        EXPECT_TRUE(QFile::remove(dev.filePath(QStringLiteral("ttyS0"))));
    }, true},
    WatchCase{"PortRenamed", [](const QDir& dev) {
        EXPECT_TRUE(QFile::rename(dev.filePath(QStringLiteral("ttyS0")), dev.filePath(QStringLiteral("ttyS1"))));
    }, true},
    WatchCase{"DirectoryRemoved", [](const QDir& dev) {
        EXPECT_TRUE(QDir(dev).removeRecursively());
    }, true},
    // Traffic on a port writes to its node, not to the directory.
    WatchCase{"PortWrittenTo", [](const QDir& dev) { Touch(dev.filePath(QStringLiteral("ttyS0"))); }, false},
    WatchCase{"NothingHappens", [](const QDir&) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortWatch, WithoutDirectoriesEveryLookMayHaveChanged)
{
    movara::TPortWatch watch(QStringList{});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(watch.MayHaveChanged());
}

TEST(PortWatch, TheSystemsDirectoryIsDev)
{
    EXPECT_EQ(movara::TPortWatch::SystemDirectories(), QStringList{QStringLiteral("/dev")});
}

} // namespace
