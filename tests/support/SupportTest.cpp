// What every other test leans on: a child that never hangs a test and gets the signals it
// should, folders that go away, and hex tables that refuse a typing error.

#include "Hex.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>

namespace movara::test {
namespace {

bool IsDir(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Child, StatusOutputAndSignal)
{
    const ProcessResult r = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    const ProcessResult killed = RunProcess({"sh", "-c", "kill -KILL $$"});
    EXPECT_EQ(killed.exitStatus, -1);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(RunProcess({"/nonexistent/program"}).exitStatus, 127);
}

TEST(Child, NeverReadsTheTestsInputAndEndsAtItsDeadline)
{
    // stdin is /dev/null: cat ends at once.
    EXPECT_EQ(RunProcess({"cat"}).exitStatus, 0);
    RunOptions options;
    options.timeoutMs = 200;
    const ProcessResult r = RunProcess({"sleep", "30"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitStatus, -1);
}

// A runner that blocks SIGTERM (as a program taking signals through signalfd does) must not
// hand the block on: the program under test would never see its stop signal.
TEST(Child, GetsTheSignalsTheTestBlocks)
{
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    RunOptions options;
    options.timeoutMs = 10000;
    const ProcessResult r = RunProcess({"sh", "-c", "kill -TERM $$; exit 0"}, options);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(r.timedOut);
}

TEST(Child, ReadsLineByLine)
{
    // The shell's sleep keeps the pipes open after the shell itself has gone.
    Child child({"sh", "-c", "echo one; echo two; sleep 10"});
    EXPECT_EQ(child.ReadLine(), "one");
    EXPECT_EQ(child.ReadLine(), "two");
    EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(50)), "");
    EXPECT_EQ(child.Stop(SIGTERM).signal, SIGTERM);
}

TEST(TempDir, PrivateUnderTmpdirAndGoneAfterwards)
{
    const TempDir base("support-base");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", base.Dir().c_str(), 1);
    std::string removed, kept;
    {
        TempDir dir("support");
        removed = dir.Dir();
        std::ofstream(dir.Path("file")) << "x";
        struct stat st {};
        ASSERT_EQ(stat(removed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(removed.rfind(base.Dir() + "/movara-support-", 0), 0u) << removed;
    }
    {
        TempDir dir("support");
        kept = dir.Dir();
        dir.Keep();
    }
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_FALSE(IsDir(removed));
    EXPECT_TRUE(IsDir(kept));
}

TEST(Hex, TablesAsTrafficIsWritten)
{
    EXPECT_EQ(ToHex(Hex("01 03 00 00 00 02 ~")), "01 03 00 00 00 02 C4 0B");
    EXPECT_EQ(ToHex(Hex("0103a0FF")), "01 03 A0 FF");
    EXPECT_EQ(Hex(""), Bytes{});
    EXPECT_THROW(Hex("01 0G"), std::invalid_argument);
    EXPECT_THROW(Hex("010"), std::invalid_argument);
    EXPECT_THROW(Hex("0~1"), std::invalid_argument);
    EXPECT_EQ(SplitChunks("01|02 03|"), (std::vector<std::string>{"01", "02 03", ""}));
}

} // namespace
} // namespace movara::test
