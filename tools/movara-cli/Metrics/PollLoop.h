#pragma once

// What the metrics server needs of an event loop: sockets watched for readiness and one-shot
// timers, with callbacks run on the loop's thread. The program's event loop provides it.

#include <chrono>
#include <functional>

namespace movara::cli::metrics {

class PollLoop {
public:
    using Clock = std::chrono::steady_clock;
    enum Ready : unsigned { kReadable = 1, kWritable = 2, kHangUp = 4 };

    virtual ~PollLoop() = default;
    // ready(what) each time fd is ready for one of events; a hang-up or an error always comes,
    // as kHangUp. Returns the watch's id.
    virtual int Watch(int fd, unsigned events, std::function<void(unsigned)> ready) = 0;
    virtual void Change(int id, unsigned events) = 0;
    virtual void Remove(int id) = 0;
    // fire() once, after d; returns the timer's id.
    virtual int After(Clock::duration d, std::function<void()> fire) = 0;
    virtual void Cancel(int timerId) = 0;
};

} // namespace movara::cli::metrics
