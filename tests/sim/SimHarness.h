#pragma once

#include "Hex.h"
#include "Process.h"
#include "TestDir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace movara::simtest {

using namespace std::chrono_literals;

// The tests' own helpers (tests/support): "01 03 00 00 00 02 C4 0B" as bytes, a trailing "~"
// for the Modbus CRC; a child process on pipes; the simulator.
using test::Bytes;
using test::Child;
using test::Hex;
using test::TestDir;
using test::ProcessResult;
using test::ToHex;

// The simulator's command line with these arguments.
std::vector<std::string> SimArgv(std::vector<std::string> args);

// A running movara-sim and the pseudo-terminal it serves.
class Sim : public test::SimProcess {
public:
    explicit Sim(const std::vector<std::string>& args = {}) : SimProcess(SimArgv(args)) {}
    const std::string& Path() const { return Port(); }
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
