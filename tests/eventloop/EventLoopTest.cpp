// The event loop: timers in their order, descriptors that become ready, a watch removed by
// another's callback, and the stop signals taken as events.

#include "EventLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace movara::line {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Each test builds its own loop and hands it lambdas that record into locals captured by
// reference. It then drives the loop with RunUntil, whose predicate reads those same locals, or
// with a single RunOnce. RunUntil's result tells whether the predicate came true or the deadline
// passed first. Real pipes, a pseudo-terminal and real signals supply the events.
TEST(EventLoop, TimersFireInTheirOrderAndACancelledOneNever)
{
    EventLoop loop;
    std::string fired;
    loop.After(30ms, [&] { fired += "c"; });
    // Cancelled by its handle before the loop has run. Had it still fired, the string would reach
    // three letters at 20 ms as "axb" and fail the comparison.
    const int cancelled = loop.After(10ms, [&] { fired += "x"; });
    loop.After(5ms, [&] { fired += "a"; });
    loop.After(20ms, [&] { fired += "b"; });
    loop.Cancel(cancelled);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(loop.RunUntil([&] { return fired.size() == 3; }, start + 2s));
    EXPECT_EQ(fired, "abc");
    EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(EventLoop, DeadlineEndsTheWaitWhenNothingComes)
{
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool readable = false;
    // Nothing is written and the write end stays open, so the read end becomes neither readable
    // nor hung up and only the deadline can end the wait.
    loop.Watch(fds[0], EventLoop::kReadable, [&](unsigned) { readable = true; });
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(loop.RunUntil([&] { return readable; }, start + 40ms));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 1s);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, PtyBytesWakeTheWatcherAndAHangUpIsReported)
{
    int master = -1, slave = -1;
    termios raw{};
    // Raw mode lets the control bytes through: in a cooked terminal 0x03 would raise an interrupt
    // and 0x04 would mean end of file, and neither would reach the reader.
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    EventLoop loop;
    std::string got;
    unsigned last = 0;
    const int id = loop.Watch(slave, EventLoop::kReadable, [&](unsigned what) {
        last = what;
        char buffer[64];
        const ssize_t n = read(slave, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    loop.After(10ms, [&] { ASSERT_EQ(write(master, "\x01\x03\x04", 3), 3); });
    EXPECT_TRUE(loop.RunUntil([&] { return got.size() == 3; }, Clock::now() + 2s));
    EXPECT_EQ(got, "\x01\x03\x04");
    close(master);
    EXPECT_TRUE(loop.RunUntil([&] { return (last & EventLoop::kHangUp) != 0; }, Clock::now() + 2s));
    loop.Remove(id);
    close(slave);
}

TEST(EventLoop, AWatchRemovedByAnotherCallbackIsNotCalled)
{
    EventLoop loop;
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    int calls = 0;
    int first = 0, second = 0;
    // Whichever runs first removes the other, in the same round.
    first = loop.Watch(a[0], EventLoop::kReadable, [&](unsigned) { ++calls; loop.Remove(first); loop.Remove(second); });
    second = loop.Watch(b[0], EventLoop::kReadable, [&](unsigned) { ++calls; loop.Remove(first); loop.Remove(second); });
    // Both pipes already hold a byte, so both are ready in this one round; a loop that did not
    // look again for removed watches would count 2.
    loop.RunOnce(Clock::now() + 1s);
    EXPECT_EQ(calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

TEST(EventLoop, StopSignalsArriveAsEventsAndKeepTheirDefaultAfterwards)
{
    std::vector<int> stops;
    {
        EventLoop loop;
        ASSERT_TRUE(loop.CatchStopSignals([&](int signal) { stops.push_back(signal); }));
        kill(getpid(), SIGTERM);
        // Sent after SIGTERM (15) although its number is 2, so the order expected below cannot
        // come from the order of sending.
        kill(getpid(), SIGINT);
        EXPECT_TRUE(loop.RunUntil([&] { return stops.size() == 2; }, Clock::now() + 2s));
    }
    // Both are taken in the order the kernel keeps pending signals (by number).
    EXPECT_EQ(stops, (std::vector<int>{SIGINT, SIGTERM}));
    sigset_t blocked;
    // With a null set the call only reads the mask. The loop is destroyed by now, so a signal
    // still blocked would be one it left that way.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, SIGINT));
    EXPECT_FALSE(sigismember(&blocked, SIGTERM));
}

} // namespace
} // namespace movara::line
