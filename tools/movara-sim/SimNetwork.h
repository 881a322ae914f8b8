#pragma once

// The simulator as a serial server's far end: it listens on TCP and serves one client at a
// time, either raw (the RTU frames as on the wire, a serial server in transparent mode) or as
// a Modbus TCP gateway (requests and replies in MBAP form, the devices behind it speaking RTU).

#include "SimLine.h"

#include "PortAddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace movara::sim {

// Shaped like SimLine, so the same server loop drives it. A client that leaves is no fault:
// the next one is awaited.
class NetworkLine {
public:
    // Binds and listens; `baud` and `parity` are the devices' line, as a serial server's port
    // is set (they pace the replies). Throws LineError saying where and why it cannot listen.
    static NetworkLine Listen(const ListenAddress& where, int baud, char parity);

    NetworkLine(NetworkLine&& other) noexcept;
    NetworkLine& operator=(NetworkLine&&) = delete;
    NetworkLine(const NetworkLine&) = delete;
    ~NetworkLine();

    // The client's socket while one is connected, else the listening one.
    int Fd() const { return client_ >= 0 ? client_ : listener_; }
    // Where a client connects, as movara-cli's --port takes it: tcp://127.0.0.1:5020.
    const std::string& Path() const { return path_; }
    bool IsPty() const { return false; }
    // Whether what Read() gave is whole requests (Modbus TCP), which need no silence to end.
    bool Delimited() const { return scheme_ == PortScheme::Mbtcp; }
    // No client now: what Fd() shows ready is the next one to accept.
    bool Accepting() const { return client_ < 0; }
    void Apply(int baud, char parity) { settings_ = {baud, parity}; }
    LineSettings Settings() const { return settings_; }

    // As read(2) on a non-blocking descriptor: the request bytes that came (in RTU form, also
    // behind Modbus TCP), or -1 with errno EAGAIN when there are none now. A pending
    // connection is accepted here; a client that closed, or a Modbus TCP client that sent a
    // header no client sends, is let go, and the listener is what to wait on again.
    ssize_t Read(std::uint8_t* into, std::size_t room);

    // The reply as it goes out: raw, the RTU frame; behind Modbus TCP, the ADU answering the
    // last request (empty when the frame's checksum fails, as a gateway drops it).
    std::vector<std::uint8_t> Outgoing(const std::vector<std::uint8_t>& rtu) const;

    // True also when no client is there to take the bytes: a reply with nowhere to go is no
    // failure of the server. False only when the socket fails otherwise.
    bool WriteAll(const std::uint8_t* bytes, std::size_t count);

private:
    NetworkLine(int listener, PortScheme scheme, std::string path, LineSettings settings);
    void Drop();
    ssize_t Unwrap(std::uint8_t* into, std::size_t room);

    int listener_ = -1;
    int client_ = -1;
    PortScheme scheme_;
    std::string path_;
    LineSettings settings_;
    std::vector<std::uint8_t> stream_;  // Modbus TCP bytes not yet a whole ADU
    std::vector<std::uint8_t> requests_; // requests in RTU form not yet read
    std::uint16_t transactionId_ = 0;    // of the last request, for its reply
};

// The same calls on the simulator's own line, so the server loop reads one way.
inline ssize_t ReadFrom(SimLine& line, std::uint8_t* into, std::size_t room)
{
    return line.Read(into, room);
}
inline ssize_t ReadFrom(NetworkLine& line, std::uint8_t* into, std::size_t room)
{
    return line.Read(into, room);
}
inline bool Delimited(const SimLine&) { return false; }
inline bool Delimited(const NetworkLine& line) { return line.Delimited(); }
inline bool Accepting(const SimLine&) { return false; }
inline bool Accepting(const NetworkLine& line) { return line.Accepting(); }
inline const std::vector<std::uint8_t>& Outgoing(const SimLine&, const std::vector<std::uint8_t>& rtu)
{
    return rtu;
}
inline std::vector<std::uint8_t> Outgoing(const NetworkLine& line, const std::vector<std::uint8_t>& rtu)
{
    return line.Outgoing(rtu);
}

} // namespace movara::sim
