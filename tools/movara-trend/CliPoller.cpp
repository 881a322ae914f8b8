/*
 * Polls the devices on a thread of its own and passes each reading to the thread that called
 * Start. Start blocks until Run has tried to open the port, then Run asks the addresses round by
 * round, keeping to the interval and reopening a lost port. Readings cross over as queued calls on
 * the receiver object. Stop crosses the other way through a pipe, which wakes the poller's event
 * loop so that the session is only touched by its own thread. The mutex guards the pipe's
 * descriptor and the stop flag.
 */
#include "CliPoller.h"

#include "EventLoop.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <cstdio>
#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace movara::trend {
namespace {

std::int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The open failure as the CLI words it, without the CLI's name ahead of it.
std::string OpenFailure(const cli::LiveOptions& options, cli::Session& session, line::EventLoop& loop)
{
    // The CLI's own open routine runs with its output caught in strings, so its error text can be
    // returned instead of printed. On success the session is left open and the result is empty.
    std::string out, err;
    cli::Output outStream(&out), errStream(&err);
    const cli::ParsedArgs none;
    const cli::Invocation inv{none, outStream, errStream};
    cli::LiveContext context{inv, options, session, loop};
    if (context.Open())
        return {};
    const std::string prefix = "movara-cli: ";
    // A message "movara-cli: no such port" with a line end comes out as "no such port".
    if (err.rfind(prefix, 0) == 0)
        err.erase(0, prefix.size());
    while (!err.empty() && err.back() == '\n')
        err.pop_back();
    // A failure without a message still needs some text, as Start takes an empty string for
    // success.
    return err.empty() ? "cannot open the port" : err;
}

} // namespace

CliPoller::CliPoller(cli::LiveOptions options, std::vector<std::uint8_t> addresses, int intervalMs)
    : options(std::move(options)), addresses(std::move(addresses)), intervalMs(intervalMs)
{
}

CliPoller::~CliPoller() { Stop(); }

bool CliPoller::Start(Deliver d, std::string* reason)
{
    // The callback and the receiver must be in place before the thread starts, since Hand uses
    // both from there.
    deliver = std::move(d);
    receiver = std::make_unique<QObject>();
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    // The promise lives on this stack frame, so Run may use it only to report the open result,
    // which is what the wait below is for.
    thread.reset(QThread::create([this, &opened] { Run(opened); }));
    thread->start();
    *reason = result.get();
    if (reason->empty())
        return true;
    // After a failed open Run returns by itself; the thread must have finished before its QThread
    // is destroyed.
    thread->wait();
    thread.reset();
    return false;
}

void CliPoller::Stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the same lock that Run takes to publish the pipe. Either the pipe is there and
        // gets the byte, or Run finds the flag when it publishes it.
        stopping = true;
        // The poller's loop wakes on the pipe and stops the session from its own thread.
        if (wakeFd >= 0) {
            const ssize_t wrote = ::write(wakeFd, "s", 1);
            (void)wrote; // a full pipe holds a wake-up already
        }
    }
    // The lock is released by now, because Run takes it once more on its way out and would
    // otherwise wait forever.
    thread->wait();
    thread.reset();
    // Readings still queued for the receiver go with it.
    receiver.reset();
}

void CliPoller::Hand(const Reading& r)
{
    // The reading is copied into the call, which runs when the receiver's thread next handles its
    // events. Stop destroys the receiver only after the poller has ended, so the pointer holds
    // here.
    QMetaObject::invokeMethod(receiver.get(), [this, r] { deliver(r); }, Qt::QueuedConnection);
}

void CliPoller::Run(std::promise<std::string>& opened)
{
    // Loop and session are created on this thread and end with this function.
    line::EventLoop loop;
    const bool verbose = options.verbose;
    cli::Session s(loop, verbose ? std::function<void(const std::string&)>(
                                       [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); })
                                 : std::function<void(const std::string&)>());
    {
        const std::string failure = OpenFailure(options, s, loop);
        opened.set_value(failure);
        if (!failure.empty())
            return;
    }
    int wake[2] = {-1, -1};
    // Non-blocking at both ends: the drain loop below stops once the pipe is empty, and Stop
    // cannot hang in its write while holding the lock.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        s.Close();
        return;
    }
    const int watch = loop.Watch(wake[0], line::EventLoop::kReadable, [&](unsigned) {
        char drained[16];
        while (::read(wake[0], drained, sizeof drained) > 0)
            continue;
        s.RequestStop();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        wakeFd = wake[1];
        if (stopping)
            s.RequestStop();
    }
    // Waits ms unless a stop comes first; for the time the port is closed.
    const auto idle = [&](int ms) {
        loop.RunUntil([&s] { return s.StopRequested(); }, line::EventLoop::Clock::now() + std::chrono::milliseconds(ms));
    };
    QElapsedTimer clock;
    clock.start();
    // The due time of the next round, in milliseconds on a timer that does not follow changes to
    // the wall clock; the readings' own times do come from the wall clock.
    qint64 next = 0;
    while (!s.StopRequested()) {
        if (!s.IsOpen()) {
            // Opened again at the interval until the port is back.
            line::OpenError why;
            if (!s.Open(options.line, &why)) {
                for (const std::uint8_t a : addresses)
                    Hand(Reading{NowMs(), a, Reading::Disconnected, 0, 0, 0});
                idle(intervalMs);
                continue;
            }
        }
        for (const std::uint8_t a : addresses) {
            const cli::TransactionResult r = s.ReadData(a, options.wait);
            // Stamped after the answer or the timeout, not when the request was sent.
            Reading reading{NowMs(), a, Reading::Ok, 0, 0, 0};
            switch (r.outcome) {
            case cli::TransactionResult::Ok: {
                const auto& m = std::get<MeasurementReading>(*r.decoded);
                reading.temperature = m.temperature;
                reading.humidity = m.humidity;
                break;
            }
            case cli::TransactionResult::Exception:
                reading.status = Reading::Exception;
                reading.exceptionCode = r.exceptionCode;
                break;
            case cli::TransactionResult::Timeout:
                reading.status = Reading::Timeout;
                break;
            // Both are handled after the switch, where a break leaves the round and not just the
            // switch.
            case cli::TransactionResult::PortLost:
            case cli::TransactionResult::Stopped:
                break;
            }
            if (r.outcome == cli::TransactionResult::Stopped)
                break;
            if (r.outcome == cli::TransactionResult::PortLost) {
                // Every address is reported, including those already read in this round, all with
                // one time. Closing the session makes the next round try to open it again.
                for (const std::uint8_t b : addresses)
                    Hand(Reading{reading.ms, b, Reading::Disconnected, 0, 0, 0});
                s.Close();
                break;
            }
            Hand(reading);
        }
        if (s.StopRequested())
            break;
        // Due times are added up, so the length of a round does not shift the rhythm: at 1000 ms,
        // a first round of 300 ms waits 700 ms.
        next += intervalMs;
        const qint64 wait = next - clock.elapsed();
        if (wait <= 0) {
            // A round that took longer than the interval starts the next at once.
            next = clock.elapsed();
            continue;
        }
        if (s.IsOpen())
            s.Pause(static_cast<int>(wait));
        else
            idle(static_cast<int>(wait));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared under the lock before the pipe is closed, so Stop cannot write to a descriptor that
    // is closed or already reused.
    wakeFd = -1;
    loop.Remove(watch);
    ::close(wake[0]);
    ::close(wake[1]);
}

} // namespace movara::trend
