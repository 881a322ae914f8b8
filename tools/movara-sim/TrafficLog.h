#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace movara::sim {

using Clock = std::chrono::steady_clock;

// The --log file: one line per frame, "FIRST LAST KIND: BYTES[ NOTE]", the times those of the
// frame's first and last byte on the monotonic clock (CLOCK_MONOTONIC, the steady clock of a
// test), in ms with three decimals. A test judges the master's timing from it, so a line that
// cannot be written is an error (LineError), not a gap in the record.
class TrafficLog {
public:
    TrafficLog() = default;
    explicit TrafficLog(const std::string& path);
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;
    ~TrafficLog();

    void Write(Clock::time_point first, Clock::time_point last, const char* kind,
               const std::uint8_t* bytes, std::size_t count, const std::string& note = {});

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace movara::sim
