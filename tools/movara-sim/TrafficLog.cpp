/*
 * Turns each frame into one text line and passes it straight to the file descriptor, with no
 * buffer in between, so the kernel has the whole line before Write returns. Failing to open or
 * write throws LineError.
 */
#include "TrafficLog.h"

#include "SimLine.h"
#include "TextConv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace movara::sim {
namespace {

std::string Milliseconds(Clock::time_point at)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    char text[32];
    // The remainder is padded to three digits: 12005 us gives 12 and 5, printed as "12.005";
    // unpadded it would read 12.5.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us / 1000),
                  static_cast<long long>(us % 1000));
    return text;
}

} // namespace

TrafficLog::TrafficLog(const std::string& path) : path_(path)
{
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw LineError("cannot write the log " + path + ": " + std::strerror(errno));
}

TrafficLog::~TrafficLog()
{
    if (fd_ >= 0)
        close(fd_);
}

void TrafficLog::Write(Clock::time_point first, Clock::time_point last, const char* kind,
                       const std::uint8_t* bytes, std::size_t count, const std::string& note)
{
    // A default-constructed log has no descriptor and drops its lines silently.
    if (fd_ < 0)
        return;
    const std::string line = Milliseconds(first) + " " + Milliseconds(last) + " " + kind + ":" +
                             HexGroups(bytes, count) + (note.empty() ? "" : " " + note) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        // A short write resumes at the first unwritten byte.
        const ssize_t written = write(fd_, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is reported instead.
        if (written <= 0)
            throw LineError("writing the log " + path_ + " failed: " +
                            std::strerror(written < 0 ? errno : EIO));
        done += static_cast<std::size_t>(written);
    }
}

} // namespace movara::sim
