#pragma once

// The event loop of the programs without Qt: one thread waits on the line, the stop stopSignals, a
// broker's socket and timers together (poll on POSIX, WaitForMultipleObjects on Windows), and
// calls back whoever watches what became ready. Callbacks run on the caller's thread, inside
// RunUntil, never in a signal handler. Standard C++ and the system's API only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace movara::line {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
#ifdef _WIN32
    using Handle = void*; // a waitable handle (an event of an overlapped read, WSAEventSelect)
#else
    using Handle = int; // a file descriptor
#endif
    enum Ready : unsigned { kReadable = 1, kWritable = 2, kHangUp = 4 };

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Calls ready(what) each time h is ready for one of `events` (kReadable | kWritable; a
    // hang-up or an error is always reported, as kHangUp). On Windows the handle's being
    // signalled is reported as kReadable. Returns the watch's id.
    int Watch(Handle h, unsigned events, std::function<void(unsigned)> ready);
    void Change(int id, unsigned events);
    void Remove(int id);

    // Calls fire once, after d; returns the timer's id.
    int After(Clock::duration d, std::function<void()> fire);
    void Cancel(int timerId);

    // Takes SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and the console closing) from
    // their default action and calls stop(signal) from the loop instead, so no handler runs in
    // the middle of a write. Call before any thread starts. False when the system refused, in
    // which case the stopSignals keep their default action.
    bool CatchStopSignals(std::function<void(int)> stop);

    // Dispatches events until done() holds or the deadline passes; returns done(). done() is
    // checked before the first wait, so a condition that already holds costs no system call.
    bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline = Clock::time_point::max());
    // Waits up to the deadline for events, dispatches those that came, and returns.
    void RunOnce(Clock::time_point deadline);

private:
    struct Watcher {
        Handle handle;
        unsigned events;
        std::function<void(unsigned)> ready;
    };
    struct Timer {
        Clock::time_point at;
        std::function<void()> fire;
    };
    void FireTimers();
    Clock::time_point NextTimer() const;

    std::map<int, Watcher> watchers;
    std::map<int, Timer> timers;
    int nextId = 1;
    struct Signals;
    std::unique_ptr<Signals> stopSignals;
};

} // namespace movara::line
