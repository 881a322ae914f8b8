/*
 * Resolves a host and port into socket addresses, on a detached thread for names and inside Start
 * for literals. Run gathers its result in locals and publishes it under the mutex together with
 * done. The error and the candidates are read without the lock, so a caller must first see Done or
 * WaitUntil return true.
 */
#include "NameLookup.h"

#include <cstring>
#include <thread>

#ifndef _WIN32
#include <netdb.h>
#endif

namespace movara::line {

std::shared_ptr<NameLookup> NameLookup::Start(const std::string& host, const std::string& port)
{
    auto lookup = std::make_shared<NameLookup>();
    // An address needs no lookup; a name is looked up beside the caller, which keeps running.
    if (host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos)
        lookup->Run(host, port);
    else
        std::thread([state = lookup, host, port] { state->Run(host, port); }).detach();
    return lookup;
}

bool NameLookup::Done()
{
    const std::lock_guard guard(mutex);
    return done;
}

bool NameLookup::WaitUntil(Clock::time_point deadline)
{
    std::unique_lock guard(mutex);
    // The predicate also covers a lookup that finished before the wait began, whose notification
    // nobody was there to receive.
    return doneChanged.wait_until(guard, deadline, [this] { return done; });
}

bool NameLookup::NotFound() const
{
    return error == EAI_NONAME || error == EAI_AGAIN
#ifdef EAI_NODATA
           || error == EAI_NODATA
#endif
        ;
}

std::string NameLookup::ErrorText() const
{
    // Tested before NotFound(), which also accepts EAI_AGAIN and would give the shorter text.
    if (error == EAI_AGAIN)
        return "name not found (no name server answered)";
    if (NotFound())
        return "name not found";
    return std::string("name lookup failed: ") + gai_strerror(error);
}

void NameLookup::Run(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // AI_ADDRCONFIG hides the loopback addresses of a machine with no other network.
    if (rc == EAI_NONAME
#ifdef EAI_ADDRFAMILY
        || rc == EAI_ADDRFAMILY
#endif
    ) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    std::vector<Candidate> list;
    // A failed lookup starts at null and leaves the list empty; otherwise each address is copied,
    // since freeaddrinfo releases the originals.
    for (addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
        Candidate c{};
        std::memcpy(&c.address, a->ai_addr, a->ai_addrlen);
        c.length = static_cast<socklen_t>(a->ai_addrlen);
        c.family = a->ai_family;
        list.push_back(c);
    }
    if (found != nullptr)
        freeaddrinfo(found);
    // Taken only now, so Done() never waits behind the blocking lookup.
    const std::lock_guard guard(mutex);
    error = rc;
    candidates = std::move(list);
    done = true;
    doneChanged.notify_all();
}

} // namespace movara::line
