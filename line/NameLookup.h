#pragma once

// A host name looked up beside the caller: the system's getaddrinfo() blocks and cannot be
// cancelled, so a name goes to a thread of its own, into state that outlives a caller that
// gives up (the thread finishes into it). An address literal is taken at once. Standard C++
// and the system's API only (Winsock on Windows, started by the caller).

#include "Line.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace movara::line {

class NameLookup {
public:
    struct Candidate {
        sockaddr_storage address;
        socklen_t length;
        int family;
    };

    // Starts looking up host and port (a number) for a TCP connection.
    static std::shared_ptr<NameLookup> Start(const std::string& host, const std::string& port);

    bool Done();
    // Waits until done or the deadline passes; returns Done().
    bool WaitUntil(Clock::time_point deadline);
    // Once done: getaddrinfo's code (0 when found) and the addresses, in the system's order.
    int Error() const { return error; }
    const std::vector<Candidate>& Candidates() const { return candidates; }
    // Once done with an error: whether the name has no address, and what failed, in words:
    // "name not found", "name not found (no name server answered)" or the system's text.
    bool NotFound() const;
    std::string ErrorText() const;

private:
    void Run(const std::string& host, const std::string& port);

    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    int error = 0;
    std::vector<Candidate> candidates;
};

} // namespace movara::line
