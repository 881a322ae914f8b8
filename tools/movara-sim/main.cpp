// movara-sim: a simulated Movara transmitter on a pseudo-terminal or a serial device.

#include "SimDevice.h"
#include "SimLine.h"
#include "SimOptions.h"

#include "Frames.h"
#include "MovaraVersion.h"
#include "ReplyAssembly.h"
#include "TextConv.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace movara::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Modbus RTU ends a frame after 3.5 characters of silence. A character is 11 bits on the line
// (start, 8 data, parity or a second stop, stop). The floor keeps the cut above the scheduling
// jitter of a pseudo-terminal, which delivers a request at once whatever its baud rate.
std::chrono::microseconds SilenceFor(int baud)
{
    const auto bits = std::chrono::microseconds(35LL * 11 * 1000000 / (10LL * baud));
    return std::max(bits, std::chrono::microseconds(2000));
}

char ParityLetter(std::uint16_t index)
{
    return "NOE"[index];
}

int BaudFor(std::uint16_t index)
{
    return std::stoi(kBaudList[index]);
}

class Server {
public:
    Server(const SimOptions& options, SimLine line)
        : options_(options),
          line_(std::move(line)),
          device_(options.device, options.behaviour),
          silence_(SilenceFor(options.baud)),
          random_(options.seed ? *options.seed : std::random_device{}())
    {
        if (!options.logPath.empty()) {
            log_.open(options.logPath, std::ios::out | std::ios::trunc);
            if (!log_)
                throw LineError("cannot write the log " + options.logPath + ": " +
                                std::strerror(errno));
        }
    }

    const std::string& Path() const { return line_.Path(); }

    // Serves until one of the blocked stop signals is pending.
    void Run(const sigset_t& stopSignals)
    {
        std::vector<std::uint8_t> received;
        Clock::time_point lastByte{};
        for (;;) {
            sigset_t pending;
            sigpending(&pending);
            for (int sig : {SIGINT, SIGTERM}) {
                if (sigismember(&stopSignals, sig) && sigismember(&pending, sig))
                    return;
            }
            // Idle, wake now and then to see the stop signals; inside a frame, at its end.
            auto wait = std::chrono::milliseconds(50);
            if (!received.empty()) {
                const auto left = lastByte + silence_ - Clock::now();
                wait = std::max(std::chrono::milliseconds(0),
                                std::chrono::ceil<std::chrono::milliseconds>(left));
                wait = std::min(wait, std::chrono::milliseconds(50));
            }
            pollfd in{line_.Fd(), POLLIN, 0};
            const int ready = poll(&in, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR)
                throw LineError(std::string("waiting on the line failed: ") + std::strerror(errno));
            if (ready > 0 && (in.revents & POLLIN)) {
                ReadAvailable(received);
                lastByte = Clock::now();
            } else if (ready > 0 && (in.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                throw LineError("lost " + line_.Path());
            }
            if (!received.empty() && Clock::now() - lastByte >= silence_) {
                Serve(received);
                received.clear();
            }
        }
    }

private:
    void ReadAvailable(std::vector<std::uint8_t>& received)
    {
        std::uint8_t chunk[512];
        for (;;) {
            const ssize_t got = read(line_.Fd(), chunk, sizeof chunk);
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

    void Serve(const std::vector<std::uint8_t>& frame)
    {
        Log("RX:", frame.data(), frame.size());
        const std::vector<std::uint8_t> reply = device_.Handle(frame.data(), frame.size());
        if (!reply.empty())
            Send(reply);
        if (device_.Commit()) {
            const DeviceState& state = device_.State();
            const int baud = BaudFor(state.baudIndex);
            silence_ = SilenceFor(baud);
            line_.Apply(baud, ParityLetter(state.parityIndex));
        }
    }

    void Send(const std::vector<std::uint8_t>& reply)
    {
        if (options_.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
        if (options_.noise) {
            const std::vector<std::uint8_t> noise = Noise();
            Log("NOISE:", noise.data(), noise.size());
            Write(noise.data(), noise.size());
            // Apart enough that a master cutting on silence sees the noise as a frame of its own.
            std::this_thread::sleep_for(std::max<std::chrono::microseconds>(
                silence_, std::chrono::milliseconds(5)));
        }
        Log("TX:", reply.data(), reply.size());
        std::size_t first = reply.size();
        if (options_.split)
            first = std::min(first, options_.split->firstBytes);
        Write(reply.data(), first);
        if (first < reply.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.split->pauseMs));
            Write(reply.data() + first, reply.size() - first);
        }
    }

    std::vector<std::uint8_t> Noise()
    {
        std::uniform_int_distribution<int> length(3, 6);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> noise;
        // Noise that happens to carry a valid checksum would be a frame, not noise.
        do {
            noise.resize(static_cast<std::size_t>(length(random_)));
            for (auto& b : noise)
                b = static_cast<std::uint8_t>(byte(random_));
        } while (CrcValid(noise.data(), noise.size()));
        return noise;
    }

    void Write(const std::uint8_t* bytes, std::size_t count)
    {
        // With no client on the pseudo-terminal a reply has nowhere to go; that is not a failure.
        if (!line_.WriteAll(bytes, count) && !line_.IsPty())
            throw LineError("writing to " + line_.Path() + " failed: " + std::strerror(errno));
    }

    void Log(const char* prefix, const std::uint8_t* bytes, std::size_t count)
    {
        if (log_.is_open())
            log_ << prefix << HexGroups(bytes, count) << std::endl;
    }

    const SimOptions& options_;
    SimLine line_;
    SimDevice device_;
    std::chrono::microseconds silence_;
    std::mt19937 random_;
    std::ofstream log_;
};

int Main(int argc, char** argv)
{
    SimOptions options;
    try {
        options = ParseSimOptions(argc, argv);
    } catch (const OptionError& error) {
        std::cerr << "movara-sim: " << error.what() << '\n';
        return 2;
    }
    if (options.help) {
        std::cout << SimHelpText();
        return 0;
    }
    if (options.version) {
        std::cout << "movara-sim " MOVARA_VERSION "\n";
        return 0;
    }

    // The stop signals are taken synchronously by the serving loop, so no handler and no
    // shared flag are needed; a client that vanishes must not kill us with SIGPIPE.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        SimLine line = options.port.empty()
                           ? SimLine::OpenPty(options.baud)
                           : SimLine::OpenDevice(options.port, options.baud, options.parity);
        Server server(options, std::move(line));
        // The first line tells a client where to connect, and that we are ready.
        std::cout << server.Path() << std::endl;
        server.Run(stopSignals);
    } catch (const LineError& error) {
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
