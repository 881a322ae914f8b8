/*
 * Waits on handles and timers in one thread and runs their callbacks, with one implementation for
 * Windows and one for POSIX systems. RunUntil repeats RunOnce, which sleeps until a handle is
 * ready, a timer is due or the deadline comes, then runs the handle callbacks and after them the
 * due timers. Callbacks may add or remove watches and timers, because each round works from a list
 * of ids and looks each one up again before use. Stop signals are turned into a watched handle, so
 * the stop callback runs inside the loop like any other.
 */
#include "EventLoop.h"

#include <algorithm>
#include <csignal>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/signalfd.h>
#endif
#endif

namespace movara::line {

#ifdef _WIN32

// The console's control handler has no context argument, so the event it sets is the one
// thing here that the whole process shares.
namespace {
HANDLE stopEvent = nullptr;
volatile LONG stopSignal = 0;

BOOL WINAPI OnConsoleControl(DWORD type)
{
    // The signal number is stored before the event is set, so the woken loop finds it. Two stops
    // before the loop looks leave only the later number.
    InterlockedExchange(&stopSignal, type == CTRL_C_EVENT ? SIGINT : SIGTERM);
    SetEvent(stopEvent);
    // Closing the console ends the process once this returns: give the loop a moment.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(2000);
    // TRUE marks the event as handled, so the default handler does not end the process.
    return TRUE;
}
} // namespace

struct EventLoop::Signals {
    std::function<void(int)> stop;
    int watch = 0;
};

bool EventLoop::CatchStopSignals(std::function<void(int)> stop)
{
    // The event resets itself when a wait takes it, and is kept for later loops, as the destructor
    // only removes the handler.
    if (stopEvent == nullptr)
        stopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent == nullptr || !SetConsoleCtrlHandler(OnConsoleControl, TRUE))
        return false;
    stopSignals = std::make_unique<Signals>();
    stopSignals->stop = std::move(stop);
    Signals* s = stopSignals.get();
    s->watch = Watch(stopEvent, kReadable, [s](unsigned) { s->stop(static_cast<int>(InterlockedExchange(&stopSignal, 0))); });
    return true;
}

void EventLoop::RunOnce(Clock::time_point deadline)
{
    const Clock::time_point until = std::min(deadline, NextTimer());
    std::vector<HANDLE> handles;
    std::vector<int> ids;
    for (const auto& [id, w] : watchers) {
        if (w.events != 0 && handles.size() < MAXIMUM_WAIT_OBJECTS) {
            handles.push_back(w.handle);
            ids.push_back(id);
        }
    }
    // Rounded up, so 1.2 ms left waits 2 ms; rounding down would wake early and spin with zero
    // waits until the timer is due. The cap below keeps a long wait from being taken for INFINITE.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const DWORD ms = until == Clock::time_point::max() ? INFINITE
                     : left <= 0                         ? 0
                                                         : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
    // WaitForMultipleObjects fails on an empty list, so Sleep takes its place when nothing is
    // watched.
    const DWORD r = handles.empty() ? (Sleep(ms), WAIT_TIMEOUT)
                                    : WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
        // One handle at a time is all WaitForMultipleObjects tells; the rest are seen next round.
        if (auto it = watchers.find(ids[r - WAIT_OBJECT_0]); it != watchers.end()) {
            auto ready = it->second.ready;
            ready(kReadable);
        }
    }
    FireTimers();
}

#else

struct EventLoop::Signals {
    std::function<void(int)> stop;
    int fd = -1;      // signalfd, or the read end of the self-pipe
    int writeFd = -1; // the self-pipe's write end
    int watch = 0;
    sigset_t mask{};
};

namespace {
#ifndef __linux__
// A signal handler has no context argument: the self-pipe's write end is the one thing here
// the whole process shares.
int selfPipeWrite = -1;
void OnStopSignal(int signal)
{
    // The handler can interrupt code between a failed call and its look at errno, so write's own
    // errno must not show through.
    const int saved = errno;
    const unsigned char s = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(selfPipeWrite, &s, 1);
    errno = saved;
}
#endif
} // namespace

bool EventLoop::CatchStopSignals(std::function<void(int)> stop)
{
    // Held locally until every step has succeeded: after an early return stopSignals is still null
    // and the destructor has nothing to undo.
    auto s = std::make_unique<Signals>();
    s->stop = std::move(stop);
#ifdef __linux__
    sigemptyset(&s->mask);
    sigaddset(&s->mask, SIGINT);
    sigaddset(&s->mask, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and the stopSignals
    // reach only the descriptor.
    if (sigprocmask(SIG_BLOCK, &s->mask, nullptr) != 0)
        return false;
    // Non-blocking, so the callback's read loop ends once the pending signals are drained instead
    // of hanging the loop.
    s->fd = signalfd(-1, &s->mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s->fd < 0) {
        sigprocmask(SIG_UNBLOCK, &s->mask, nullptr);
        return false;
    }
#else
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    for (int fd : ends) {
        // Non-blocking at both ends: the reader can drain until empty, and a full pipe cannot
        // stall the signal handler.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    s->fd = ends[0];
    s->writeFd = ends[1];
    // Set before the handlers are installed, so that the first signal already finds a valid
    // descriptor.
    selfPipeWrite = ends[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    Signals* raw = s.get();
    s->watch = Watch(s->fd, kReadable, [raw](unsigned) {
#ifdef __linux__
        signalfd_siginfo info;
        while (::read(raw->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            raw->stop(static_cast<int>(info.ssi_signo));
#else
        unsigned char signal;
        while (::read(raw->fd, &signal, 1) == 1)
            raw->stop(signal);
#endif
    });
    // The move leaves the Signals object where it is on the heap, so the raw pointer in the
    // callback stays valid.
    stopSignals = std::move(s);
    return true;
}

void EventLoop::RunOnce(Clock::time_point deadline)
{
    const Clock::time_point until = std::min(deadline, NextTimer());
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.reserve(watchers.size());
    ids.reserve(watchers.size());
    for (const auto& [id, w] : watchers) {
        short want = 0;
        if (w.events & kReadable)
            want |= POLLIN;
        if (w.events & kWritable)
            want |= POLLOUT;
        // A watch with no wanted events is still polled, since poll reports hang-ups and errors
        // regardless. Change(id, 0) thus mutes data but not kHangUp.
        fds.push_back({w.handle, want, 0});
        ids.push_back(id);
    }
    int n;
    if (until == Clock::time_point::max()) {
        n = ::poll(fds.data(), fds.size(), -1);
    } else {
        // An overdue timer gives a negative remainder; clamped to zero, it makes the poll return
        // at once.
        const auto left = std::max(until - Clock::now(), Clock::duration::zero());
#ifdef __linux__
        // Nanoseconds, not poll's milliseconds: the silence before a request at 19200 is 2 ms.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Split into whole seconds and the rest: 1.5 s becomes {1, 500000000}, 2 ms becomes {0,
        // 2000000}.
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
#else
        n = ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
#endif
    }
    // A wait interrupted by a signal returns -1 and falls through to the timers; RunUntil then
    // starts another round.
    if (n > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            unsigned what = 0;
            if (fds[i].revents & POLLIN)
                what |= kReadable;
            if (fds[i].revents & POLLOUT)
                what |= kWritable;
            if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
                what |= kHangUp;
            // An earlier callback may have removed this watch.
            const auto it = watchers.find(ids[i]);
            if (it == watchers.end())
                continue;
            // Called through a copy, because the callback may remove its own watch and would
            // otherwise destroy the function while it runs.
            auto ready = it->second.ready;
            ready(what);
        }
    }
    FireTimers();
}

#endif

EventLoop::EventLoop() = default;

EventLoop::~EventLoop()
{
    if (!stopSignals)
        return;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
#ifdef __linux__
    // Signals that came after the last look keep their default action once unblocked.
    sigprocmask(SIG_UNBLOCK, &stopSignals->mask, nullptr);
#else
    // The default actions come back before the pipe is closed, so no handler writes to a closed
    // descriptor.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    selfPipeWrite = -1;
    ::close(stopSignals->writeFd);
#endif
    ::close(stopSignals->fd);
#endif
}

int EventLoop::Watch(Handle h, unsigned events, std::function<void(unsigned)> ready)
{
    // Watches and timers draw on the same counter and ids are not handed back, so a stale id does
    // not hit a newer entry.
    const int id = nextId++;
    watchers.emplace(id, Watcher{h, events, std::move(ready)});
    return id;
}

void EventLoop::Change(int id, unsigned events)
{
    if (auto it = watchers.find(id); it != watchers.end())
        it->second.events = events;
}

void EventLoop::Remove(int id) { watchers.erase(id); }

int EventLoop::After(Clock::duration d, std::function<void()> fire)
{
    // Fires once, counted from now; a repeating timer has to call After again from its callback.
    const int id = nextId++;
    timers.emplace(id, Timer{Clock::now() + d, std::move(fire)});
    return id;
}

void EventLoop::Cancel(int timerId) { timers.erase(timerId); }

EventLoop::Clock::time_point EventLoop::NextTimer() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, t] : timers)
        next = std::min(next, t.at);
    // With no timers this is time_point::max(), which RunOnce takes as no limit when the deadline
    // is max as well.
    return next;
}

void EventLoop::FireTimers()
{
    const Clock::time_point now = Clock::now();
    // Due ids are collected first because callbacks may change the map. A timer added by a
    // callback waits for the next round, so one that re-arms itself with zero delay cannot trap
    // this loop.
    std::vector<int> due;
    for (const auto& [id, t] : timers) {
        if (t.at <= now)
            due.push_back(id);
    }
    for (int id : due) {
        // A timer fired earlier in this round may have cancelled it.
        const auto it = timers.find(id);
        if (it == timers.end())
            continue;
        // Moved out and erased before the call, so the callback can cancel its own id or add
        // timers without touching the running function.
        auto fire = std::move(it->second.fire);
        timers.erase(it);
        fire();
    }
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    // The condition is tested before the clock, so a result that arrives in the last round still
    // counts as success even if the deadline has passed meanwhile.
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        RunOnce(deadline);
    }
    return true;
}

} // namespace movara::line
