// movara-sim: simulated Movara transmitters on a pseudo-terminal or a serial device.

#include "SimBus.h"
#include "SimLine.h"
#include "SimNetwork.h"
#include "SimOptions.h"
#include "TrafficLog.h"

#include "MovaraVersion.h"
#include "LineVocabulary.h"
#include "ReplyAssembly.h"
#include "StandardStreams.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace movara::sim {
namespace {

using Micros = std::chrono::microseconds;
using Nanos = std::chrono::nanoseconds;

// A request ends after the line's silence (of 11-bit characters, so none is cut short). The
// floor keeps the cut above the scheduling jitter of a pseudo-terminal, which delivers a request
// at once whatever its baud rate.
Nanos SilenceFor(int baud)
{
    return std::max(Nanos(SilenceNs(baud)), Nanos(std::chrono::milliseconds(2)));
}

std::string Describe(const LineSettings& settings)
{
    return "@" + std::to_string(settings.baud) + " " + settings.parity;
}

// A request cut from the line: its bytes and when its first and last byte came.
struct Received {
    std::vector<std::uint8_t> bytes;
    Clock::time_point first;
    Clock::time_point last;
};

std::uint32_t Seed(const SimOptions& options)
{
    return options.seed ? *options.seed : std::random_device{}();
}

// Over its own line (SimLine) or as a serial server's far end (NetworkLine).
template <typename Line>
class Server {
public:
    Server(const SimOptions& options, Line line)
        : options_(options),
          line_(std::move(line)),
          bus_(options.devices, Seed(options), options.lineCheck),
          silence_(SilenceFor(BaudRateOf(options.devices.front().state.baudIndex))),
          random_(Seed(options))
    {
        if (!options.logPath.empty())
            log_ = std::make_unique<TrafficLog>(options.logPath);
    }

    const std::string& Path() const { return line_.Path(); }

    // Serves until one of the blocked stop signals is pending.
    void Run(const sigset_t& stopSignals)
    {
        stopSignals_ = &stopSignals;
        try {
            Serve();
        } catch (const Stopped&) {
            // A reply still waiting for its time is dropped: a stop is never put off by it.
        }
    }

private:
    // Thrown out of a wait inside a reply when a stop signal came.
    struct Stopped {};

    bool StopPending() const
    {
        sigset_t pending;
        sigpending(&pending);
        for (int sig : {SIGINT, SIGTERM}) {
            if (sigismember(stopSignals_, sig) && sigismember(&pending, sig))
                return true;
        }
        return false;
    }

    // The waits of a reply (turnaround, pacing, gaps) may be long: the stop signals are looked
    // at as often as while idle.
    void SleepUntil(Clock::time_point at) const
    {
        for (;;) {
            if (StopPending())
                throw Stopped{};
            const auto now = Clock::now();
            if (now >= at)
                return;
            std::this_thread::sleep_until(std::min<Clock::time_point>(at, now + std::chrono::milliseconds(50)));
        }
    }

    void Serve()
    {
        Received received;
        for (;;) {
            if (StopPending())
                return;
            // Idle, wake now and then to see the stop signals; inside a frame, at its end.
            auto wait = std::chrono::milliseconds(50);
            if (!received.bytes.empty()) {
                const auto left = received.last + silence_ - Clock::now();
                wait = std::max(std::chrono::milliseconds(0),
                                std::chrono::ceil<std::chrono::milliseconds>(left));
                wait = std::min(wait, std::chrono::milliseconds(50));
            }
            pollfd in{line_.Fd(), POLLIN, 0};
            const int ready = poll(&in, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR)
                throw LineError(std::string("waiting on the line failed: ") + std::strerror(errno));
            if (ready > 0 && (in.revents & POLLIN)) {
                // A new client's bytes never join a request the one before left.
                if (Accepting(line_) && !received.bytes.empty()) {
                    Answer(received);
                    received.bytes.clear();
                }
                const auto now = Clock::now();
                if (received.bytes.empty()) {
                    received.first = now;
                    // The frame is cut at the rate it comes at: the master's, on our own
                    // pseudo-terminal, where devices at other rates may share the line.
                    silence_ = SilenceFor(line_.Settings().baud);
                }
                ReadAvailable(received.bytes);
                received.last = now;
            } else if (ready > 0 && (in.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                throw LineError("lost " + line_.Path());
            }
            // Modbus TCP delimits its requests itself: one is whole once it came.
            if (!received.bytes.empty() && (Clock::now() - received.last >= silence_ || Delimited(line_))) {
                Answer(received);
                received.bytes.clear();
            }
        }
    }

    void ReadAvailable(std::vector<std::uint8_t>& received)
    {
        std::uint8_t chunk[512];
        for (;;) {
            const ssize_t got = ReadFrom(line_, chunk, sizeof chunk);
            if (got > 0) {
                // A run longer than any frame is garbage: keep its start for the log only.
                const std::size_t room = received.size() < 1024 ? 1024 - received.size() : 0;
                received.insert(received.end(), chunk, chunk + std::min<std::size_t>(room, got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            // A pseudo-terminal whose slave we hold never ends; a device that does is gone.
            throw LineError("lost " + line_.Path() +
                            (got == 0 ? std::string(": end of file")
                                      : std::string(": ") + std::strerror(errno)));
        }
    }

    void Answer(const Received& frame)
    {
        const LineSettings seen = line_.Settings();
        // Only on a pseudo-terminal does the master's end show; a real line garbles a request
        // sent at another rate by itself.
        const BusReply reply = bus_.Handle(frame.bytes.data(), frame.bytes.size(),
                                           line_.IsPty() ? std::optional(seen) : std::nullopt);
        if (reply.unheard.empty())
            Log(frame.first, frame.last, "RX", frame.bytes, Describe(seen));
        else
            Log(frame.first, frame.last, "IGNORED", frame.bytes, Describe(seen) + " (" + reply.unheard + ")");
        if (!reply.bytes.empty())
            Send(reply, frame, seen.baud);
        if (const auto line = bus_.Commit())
            line_.Apply(line->first, ParityLetterOf(line->second));
    }

    // Writes the reply as the options shape it: after the turnaround, maybe behind noise, maybe
    // in pieces, maybe one character at a time.
    void Send(const BusReply& reply, const Received& request, int baud)
    {
        const Nanos character(CharactersNs(1, reply.characterBits, baud));
        Clock::time_point at = Clock::now();
        if (options_.pace) {
            // On a real line the request's last byte lands a character time per byte after its
            // first, and the slave knows the frame ended only 3.5 characters later.
            const auto wireEnd = std::max<Clock::time_point>(
                request.first + character * static_cast<long>(request.bytes.size()), request.last);
            at = std::max(at, wireEnd + Nanos(SilenceNs(baud, reply.characterBits)));
        }
        at += std::chrono::milliseconds(options_.turnaroundMs);
        SleepUntil(at);

        if (options_.noise) {
            const std::vector<std::uint8_t> noise = Noise();
            const Piece written = WritePiece(noise.data(), noise.size(), character, at);
            Log(written.first, written.last, "NOISE", noise);
            // By default apart enough that a master cutting on silence sees a frame of its own.
            const auto gap = options_.noise->gapMs
                                 ? Micros(std::chrono::milliseconds(*options_.noise->gapMs))
                                 : std::chrono::ceil<Micros>(std::max<Nanos>(silence_, std::chrono::milliseconds(5)));
            at = Pause(gap);
        }

        const std::vector<std::uint8_t> bytes = Outgoing(line_, reply.bytes);
        if (bytes.empty())
            return;
        Clock::time_point first{};
        Clock::time_point last{};
        std::size_t sent = 0;
        for (std::size_t piece = 0; sent < bytes.size(); ++piece) {
            std::size_t size = bytes.size() - sent;
            if (piece < options_.split.pieces.size())
                size = std::min(size, options_.split.pieces[piece]);
            if (piece > 0)
                at = Pause(std::chrono::milliseconds(options_.split.gapMs));
            const Piece written = WritePiece(bytes.data() + sent, size, character, at);
            if (piece == 0)
                first = written.first;
            last = written.last;
            sent += size;
        }
        Log(first, last, "TX", bytes, reply.answering > 1 ? std::to_string(reply.answering) + " collided" : "");
    }

    struct Piece {
        Clock::time_point first;
        Clock::time_point last;
    };

    // Paced, each byte goes out when it would have been received whole: a character time after
    // the one before (the first, a character after `start`).
    Piece WritePiece(const std::uint8_t* bytes, std::size_t count, Nanos character,
                     Clock::time_point start)
    {
        // A byte's time is when it is handed to the line, so the master never has it earlier.
        Piece piece;
        if (!options_.pace) {
            piece.first = piece.last = Clock::now();
            Write(bytes, count);
            return piece;
        }
        for (std::size_t i = 0; i < count; ++i) {
            SleepUntil(start + character * static_cast<long>(i + 1));
            const auto now = Clock::now();
            if (i == 0)
                piece.first = now;
            Write(bytes + i, 1);
            piece.last = now;
        }
        return piece;
    }

    Clock::time_point Pause(Micros gap) const
    {
        const auto until = Clock::now() + gap;
        SleepUntil(until);
        return until;
    }

    std::vector<std::uint8_t> Noise()
    {
        std::uniform_int_distribution<int> length(3, 6);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> noise;
        // Noise that happens to carry a valid checksum would be a frame, not noise.
        do {
            noise.resize(options_.noise->bytes ? *options_.noise->bytes
                                               : static_cast<std::size_t>(length(random_)));
            for (auto& b : noise)
                b = static_cast<std::uint8_t>(byte(random_));
        } while (noise.size() >= 3 && CrcValid(noise.data(), noise.size()));
        return noise;
    }

    void Write(const std::uint8_t* bytes, std::size_t count)
    {
        // With no client on the pseudo-terminal a reply has nowhere to go; that is not a failure.
        if (!line_.WriteAll(bytes, count) && !line_.IsPty())
            throw LineError("writing to " + line_.Path() + " failed: " + std::strerror(errno));
    }

    void Log(Clock::time_point first, Clock::time_point last, const char* kind,
             const std::vector<std::uint8_t>& bytes, const std::string& note = {})
    {
        if (log_)
            log_->Write(first, last, kind, bytes.data(), bytes.size(), note);
    }

    const SimOptions& options_;
    const sigset_t* stopSignals_ = nullptr;
    Line line_;
    SimBus bus_;
    Nanos silence_;
    std::mt19937 random_;
    std::unique_ptr<TrafficLog> log_;
};

// Thrown when stdout cannot be written: help that was not printed, or a path no client learns.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Print(const std::string& text)
{
    std::cout << text << std::flush;
    if (!std::cout)
        throw OutputError(std::string("write error: ") + std::strerror(errno));
}

int Main(int argc, char** argv)
{
    // Before the line is opened, so it cannot take a closed stream's number.
    if (!line::HoldStandardStreams()) {
        std::cerr << "movara-sim: " << line::kStandardStreamsUnheld << '\n';
        return 1;
    }
    SimOptions options;
    try {
        options = ParseSimOptions(argc, argv);
    } catch (const OptionError& error) {
        std::cerr << "movara-sim: " << error.what() << '\n';
        return 2;
    }
    try {
        if (options.help)
            Print(SimHelpText());
        else if (options.version)
            Print("movara-sim " MOVARA_VERSION "\n");
    } catch (const OutputError& error) {
        std::cerr << "movara-sim: " << error.what() << '\n';
        return 1;
    }
    if (options.help || options.version)
        return 0;

    // The stop signals are taken synchronously by the serving loop, so no handler and no
    // shared flag are needed; a client that vanishes must not kill us with SIGPIPE.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const DeviceState& first = options.devices.front().state;
        const int baud = BaudRateOf(first.baudIndex);
        const char parity = ParityLetterOf(first.parityIndex);
        const auto serve = [&options, &stopSignals](auto line) {
            Server<decltype(line)> server(options, std::move(line));
            // The first line tells a client where to connect, and that we are ready.
            Print(server.Path() + "\n");
            server.Run(stopSignals);
        };
        if (options.listen)
            serve(NetworkLine::Listen(*options.listen, baud, parity));
        else if (options.port.empty())
            serve(SimLine::OpenPty(baud));
        else
            serve(SimLine::OpenDevice(options.port, baud, parity));
    } catch (const LineError& error) {
        std::cerr << "movara-sim: " << error.what() << '\n';
        return 1;
    } catch (const OutputError& error) {
        std::cerr << "movara-sim: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace
} // namespace movara::sim

int main(int argc, char** argv)
{
    return movara::sim::Main(argc, argv);
}
