#pragma once

// A line across the network: a TCP connection to a serial server. TcpLine carries raw RTU
// frames (tcp://, a server in transparent mode); Rfc2217Line and MbtcpLine put their framing
// on the same connection. POSIX sockets, or Winsock (the handle a WSAEventSelect event).
//
// One transaction at a time: the caller writes a request and reads until its reply; the
// connection has Nagle off (a request must not wait) and keep-alive on (a dead link is found
// even while idle). A connection the server closes or resets is a lost line.

#include "Line.h"
#include "NameLookup.h"
#include "SerialPort.h"

#include "PortAddress.h"

#include <memory>
#include <string>
#include <vector>

namespace movara::line {

// Why a connection could not be made, as OpenError texts (the caller names the port):
// "name not found", "connection refused", "host unreachable", "network unreachable",
// "timed out looking up the name", "timed out connecting", or the system's text.
class TcpLine : public Line {
public:
    // `address` is a network port (tcp://, rfc2217://, mbtcp://).
    explicit TcpLine(PortAddress address);
    ~TcpLine() override;
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    // How the open goes, step by step, for a caller that must not block (the window): Begin
    // starts the name lookup (on a thread of its own, as the system's lookup blocks) and
    // returns at once; Continue carries it on without blocking, and is called when Handle()
    // is ready or a timer ticks (a lookup has no handle). Open does both, waiting.
    enum class Progress { kPending, kOpen, kFailed };
    void BeginOpen(const LineSettings& settings, Clock::time_point deadline);
    Progress ContinueOpen();
    // The failure once ContinueOpen() said kFailed.
    const OpenError& Failure() const { return failure; }
    // What the open waits for now: kReadable, kWritable (a connect in progress) or 0.
    unsigned OpenWaitsFor() const;

    // Begin and Continue until the open has ended or the deadline passed.
    bool Open(const LineSettings& settings, Clock::time_point deadline, OpenError* error = nullptr);

    bool IsOpen() const override;
    void Close() override;
    bool Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
    ReadResult Read(std::span<std::uint8_t> into, Clock::time_point deadline) override;
    std::size_t DiscardInput() override;
    NativeHandle Handle() const override;

    const PortAddress& Address() const { return address; }
    // Bytes read from the connection that Read has not handed out yet: the system's handle
    // does not tell of them.
    std::size_t Buffered() const { return held.size(); }
    // Whether the rate and parity asked for reach the wire (only over RFC 2217).
    virtual bool SetsLine() const { return false; }

protected:
    // What the framing makes of the bytes: Outgoing appends a request as it goes on the
    // connection; Incoming appends what the line delivered, and any answer owed to the
    // server to `reply`. Raw: the bytes as they are.
    virtual void Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    virtual void Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                          std::vector<std::uint8_t>& reply);
    // Once connected: the framing's own opening (RFC 2217: negotiation and the line). Returns
    // kOpen when done, kPending to be called again when bytes came, kFailed with `failure` set.
    virtual Progress AfterConnect(const LineSettings& settings);
    // Called as an open begins, so a framing starts a new connection afresh.
    virtual void BeforeOpen() {}
    // What AfterConnect waits for, for the message when the deadline passes first.
    virtual std::string WaitingFor() const;

    // For the framing's opening: sends bytes as they are; reads what came, through Incoming.
    bool SendRaw(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Reads what is there now, up to a bound, into `data` (through Incoming); false when the
    // line was lost (an answer owed to the server that cannot go within a second loses it too).
    bool Pump(std::vector<std::uint8_t>& data);
    // Waits until bytes came (or the connection ended) or the deadline passed; false at the
    // deadline or with no connection.
    bool WaitForInput(Clock::time_point deadline);

    void Fail(OpenError::Kind kind, std::string text);
    void MarkLost(std::string reason);

    OpenError failure;
    Clock::time_point openDeadline;

private:
    Progress StartConnect();
    Progress FinishConnect();
    void CloseSocket();
    bool HasSocket() const;

    PortAddress address;
    LineSettings settings;
#ifdef _WIN32
    std::uintptr_t fd = ~std::uintptr_t(0); // a SOCKET, INVALID_SOCKET when none
    void* event = nullptr;                  // WSAEventSelect's, for the caller's wait
#else
    int fd = -1;
#endif
    bool connected = false;
    bool opened = false;
    std::shared_ptr<NameLookup> lookup;
    std::vector<std::uint8_t> held; // data the framing gave that Read has not handed out
    std::size_t nextCandidate = 0;  // the next address of the lookup to try
};

// The transport for a network port: TcpLine, Rfc2217Line or MbtcpLine.
std::unique_ptr<TcpLine> MakeNetworkLine(const PortAddress& address);

} // namespace movara::line
