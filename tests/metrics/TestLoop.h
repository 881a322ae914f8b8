#pragma once

// A poll() loop behind the metrics server's PollLoop, run on a thread of its own, so that the
// test's thread can be the server's clients with plain blocking sockets.

#include "PollLoop.h"

#include <poll.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace movara::cli::metrics::test {

class TestLoop : public PollLoop {
public:
    int Watch(int fd, unsigned events, std::function<void(unsigned)> ready) override
    {
        watches[nextId] = {fd, events, std::move(ready)};
        return nextId++;
    }
    void Change(int id, unsigned events) override
    {
        if (auto it = watches.find(id); it != watches.end())
            it->second.events = events;
    }
    void Remove(int id) override { watches.erase(id); }
    int After(Clock::duration d, std::function<void()> fire) override
    {
        timers[nextId] = {Clock::now() + d, std::move(fire)};
        return nextId++;
    }
    void Cancel(int id) override { timers.erase(id); }

    // One wait of at most 20 ms, then the callbacks of what is ready and of the timers due.
    void RunOnce()
    {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        for (const auto& [id, w] : watches) {
            short events = 0;
            if (w.events & kReadable)
                events |= POLLIN;
            if (w.events & kWritable)
                events |= POLLOUT;
            fds.push_back({w.fd, events, 0});
            ids.push_back(id);
        }
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const auto it = watches.find(ids[i]);
            if (fds[i].revents == 0 || it == watches.end())
                continue; // removed by an earlier callback
            unsigned what = 0;
            if (fds[i].revents & POLLIN)
                what |= kReadable;
            if (fds[i].revents & POLLOUT)
                what |= kWritable;
            if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
                what |= kHangUp;
            auto ready = it->second.ready;
            ready(what);
        }
        const auto now = Clock::now();
        std::vector<int> due;
        for (const auto& [id, t] : timers) {
            if (t.at <= now)
                due.push_back(id);
        }
        for (int id : due) {
            const auto it = timers.find(id);
            if (it == timers.end())
                continue;
            auto fire = std::move(it->second.fire);
            timers.erase(it);
            fire();
        }
    }

private:
    struct W {
        int fd;
        unsigned events;
        std::function<void(unsigned)> ready;
    };
    struct T {
        Clock::time_point at;
        std::function<void()> fire;
    };
    std::map<int, W> watches;
    std::map<int, T> timers;
    int nextId = 1;
};

// Runs the loop on a thread until stopped (or destroyed).
class LoopThread {
public:
    explicit LoopThread(TestLoop& loop) : thread([this, &loop] {
        while (!stop)
            loop.RunOnce();
    })
    {
    }
    ~LoopThread() { Stop(); }
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace movara::cli::metrics::test
