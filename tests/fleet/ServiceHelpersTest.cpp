// The gateway's ways as a service: severities for the journal, and a password kept out of
// core dumps and out of others' reach.

#include "Credentials.h"
#include "Journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace movara::cli;
using namespace movara::cli::publish;

namespace {

// Checks the journal and credential helpers, mostly by calling them with plain values and
// comparing the results. The tests that touch process-wide state, such as stderr, the
// JOURNAL_STREAM variable or the dumpable flag, run their body in a forked child through InChild.
// Such a body folds its findings into its exit status, where 0 means that they all held, and the
// parent compares that status.
TEST(Journal, StreamNamedByDeviceAndInode)
{
    EXPECT_TRUE(NamesStream("8:123456", 8, 123456));
    EXPECT_FALSE(NamesStream("8:123456", 8, 123457));
    EXPECT_FALSE(NamesStream("9:123456", 8, 123456));
    // Each entry is a near miss: a missing half, trailing text, a space, a sign or a wrong
    // separator. A parser that stops at the first odd character would let some of them through.
    for (const char* bad : {"", ":", "8:", ":123456", "8:123456x", "8 :123456", "-8:123456", "8;123456"})
        EXPECT_FALSE(NamesStream(bad, 8, 123456)) << bad;
    EXPECT_FALSE(NamesStream(nullptr, 8, 123456));
}

TEST(Journal, PrefixOnEveryLineOnlyForTheJournal)
{
    EXPECT_EQ(WithSeverity("movara-cli: lost the broker\n", Severity::Warning, true), "<4>movara-cli: lost the broker\n");
    // The final newline ends line b and starts no third line, so no lone prefix follows it.
    EXPECT_EQ(WithSeverity("a\nb\n", Severity::Error, true), "<3>a\n<3>b\n");
    EXPECT_EQ(WithSeverity("summary: x", Severity::Info, true), "<6>summary: x");
    EXPECT_EQ(WithSeverity("a\nb\n", Severity::Error, false), "a\nb\n");
}

// In a child, so that the test's own stderr stays as it is.
int InChild(void (*body)())
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The body must end the child itself; 99 shows that it returned instead.
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so -1 stands for it and matches no expected
    // value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Journal, StderrIsTheJournalOnlyWhileItIsTheNamedStream)
{
    EXPECT_EQ(InChild([] {
                  // An array, because mkstemp writes the chosen name into it. The open descriptor
                  // keeps the inode in being after the unlink.
                  char path[] = "/tmp/movara-journal-XXXXXX";
                  const int fd = ::mkstemp(path);
                  ::unlink(path);
                  struct stat st {};
                  ::fstat(fd, &st);
                  const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
                  ::setenv("JOURNAL_STREAM", named.c_str(), 1);
                  const bool before = StderrIsJournal(); // stderr is still the test's
                  ::dup2(fd, 2);
                  // After dup2, descriptor 2 is the temporary file itself, so its device and inode
                  // match the variable.
                  const bool after = StderrIsJournal();
                  ::unsetenv("JOURNAL_STREAM");
                  const bool unset = StderrIsJournal();
                  ::_exit(!before && after && !unset ? 0 : 1);
              }),
              0);
}

TEST(Credentials, NoCoreDumpOnceAPasswordIsHeld)
{
    EXPECT_EQ(InChild([] {
                  // The flag must start at 1, or finding 0 later would prove nothing.
                  const bool was = ::prctl(PR_GET_DUMPABLE) == 1;
                  const bool ok = ForbidCoreDumps();
                  ::_exit(was && ok && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
              }),
              0);
}

TEST(Credentials, WarnsOfAFileOthersCanRead)
{
    EXPECT_FALSE(PasswordFileWarning("/etc/movara/mqtt-password", S_IFREG | 0600));
    // Group access gives no warning; the bits for others decide.
    EXPECT_FALSE(PasswordFileWarning("/etc/movara/mqtt-password", S_IFREG | 0640));
    EXPECT_FALSE(PasswordFileWarning("/etc/movara/mqtt-password", S_IFREG | 0400));
    EXPECT_EQ(PasswordFileWarning("/etc/movara/mqtt-password", S_IFREG | 0644).value_or(""),
              "warning: --mqtt-password-file /etc/movara/mqtt-password can be read by every user of this machine "
              "(mode 0644); make it private with: chmod o-rwx /etc/movara/mqtt-password");
    EXPECT_TRUE(PasswordFileWarning("p", S_IFREG | 0604));
}

} // namespace
