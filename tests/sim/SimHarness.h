#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace movara::simtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// "01 03 00 00 00 02 C4 0B" as bytes; a trailing "~" appends the Modbus CRC.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

// A child process with its stdout and stderr on pipes. Ended by its PID when the test is done.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of stdout, without its newline; empty if none came before the deadline.
    std::string ReadLine(std::chrono::milliseconds timeout = 5s);
    // Everything until both pipes close, then the exit status (-1 if it did not end in time).
    int Finish(std::chrono::milliseconds timeout = 10s);
    // Sends the signal and waits for the exit status.
    int Stop(int signal, std::chrono::milliseconds timeout = 5s);

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }
    pid_t Pid() const { return pid_; }

private:
    bool Pump(std::chrono::steady_clock::time_point deadline, bool untilLine);
    int Wait(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t lineStart_ = 0;
};

// A running movara-sim and the pseudo-terminal it serves.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args = {});
    const std::string& Path() const { return path_; }
    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
    std::string path_;
};

// A client on a pseudo-terminal's slave side, the way a master program opens it.
class RawClient {
public:
    // Sets the line as a master program would; on a pseudo-terminal the simulator sees the rate
    // and PARODD of `parity` ('O'), never PARENB.
    explicit RawClient(const std::string& path, int baud = 9600, char parity = 'N');
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Write(const Bytes& bytes);
    // Reads until `count` bytes came or the deadline passed.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout = 2s);
    // Everything that arrives within the time, for checking that nothing does.
    Bytes Drain(std::chrono::milliseconds time);
    // The reply as the reads returned it: one entry per read, until `count` bytes came. Each read
    // waits a millisecond after the first byte shows, so a piece the peer wrote in one go comes
    // as one entry, and pieces written well apart as entries of their own.
    std::vector<Bytes> Chunks(std::size_t count, std::chrono::milliseconds timeout = 2s);
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The lines of a text file.
std::vector<std::string> Lines(const std::string& path);

// A line of the simulator's --log: "FIRST LAST KIND: BYTES[ NOTE]", times in ms.
struct LogLine {
    double first = 0;
    double last = 0;
    std::string kind;
    std::string bytes;
    std::string note;
};
std::vector<LogLine> ReadLog(const std::string& path);

// The steady clock in the log's unit.
double NowMs();

// The gap after a frame that makes the simulator cut it (at least 3.5 characters at 1200 baud).
void LineSilence();

struct MbpollResult {
    int status = -1;
    std::string out;
    std::string err;
};
// mbpoll as an RTU master at 9600 8N1, PDU addressing, one poll, 1 s time-out.
MbpollResult Mbpoll(const std::string& port, const std::vector<std::string>& options,
                    const std::vector<std::string>& values = {});

// The values mbpoll printed as "[ref]: value" lines, in order.
std::vector<long> MbpollValues(const std::string& out);

} // namespace movara::simtest
