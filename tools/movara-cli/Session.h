#pragma once

// One open line to the transmitters and its transactions, for the live commands.
//
// A transaction sends one request and waits for the reply that request awaits (see
// AwaitedReply.h): every byte received since the request is kept, and the wait ends as soon as
// they hold a complete, checksum-valid reply from the request's address (or an exception of
// its function), wherever it starts and however the line cut it. Nothing waits out a gap after
// a complete reply. Before each request the line is left quiet for 3.5 characters of 11 bits
// after the last byte received or sent, as an RTU slave needs to see the end of a frame; after
// a timeout it is left quiet for the timeout again, and what arrived meanwhile is dropped.

#include "AwaitedReply.h"
#include "Frames.h"
#include "Interpretation.h"
#include "EventLoop.h"
#include "LineVocabulary.h"
#include "SerialPort.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace movara::cli {

// The line: a rate and a parity, 8 data bits, 1 stop bit.
struct LineSettings {
    std::string port; // as given: a path, a /dev/serial/by-id name, a bare tty name, or a
                      // network port (tcp://, rfc2217://, mbtcp://; see PortAddress.h)
    std::int32_t baudRate = 9600;
    Parity parity = Parity::None;
    int openTimeoutMs = 1000; // a network port's name lookup, connect and line setting
};

// How long one transaction waits: up to timeoutMs from the request for the reply, and up to
// `retries` resends after a timeout.
struct Wait {
    int timeoutMs = 1000;
    int retries = 0;
};

struct TransactionResult {
    enum Outcome {
        Ok,        // the awaited reply came; decoded holds its values (nothing for a write)
        Exception, // the device refused: exceptionCode
        Timeout,   // no awaited reply within the deadline, after all retries
        PortLost,  // the port went away: lostReason
        Stopped,   // RequestStop() ended the wait
    };
    Outcome outcome = Timeout;
    std::optional<DecodedReply> decoded;
    std::uint8_t exceptionCode = 0;
    std::string lostReason;
    double responseMs = 0; // from the request to the end of the wait (Ok and Exception)
    std::size_t bytesReceived = 0; // in the last attempt, whether or not they made a reply
};

// Counts over the session's transactions, for the summary a long run ends with.
struct LineStatistics {
    int requests = 0;   // every request sent, resends included
    int replies = 0;    // awaited replies
    int timeouts = 0;   // attempts that timed out
    int exceptions = 0;
    int badChecksum = 0;  // attempts that timed out with bytes but no valid frame
    int wrongAddress = 0; // ... with a valid frame from another address
    int wrongLength = 0;  // ... with a valid frame of the awaited address but another kind
    std::uint64_t stale = 0; // Modbus TCP replies under another transaction id, discarded
    std::uint64_t strayBytes = 0; // received outside any wait (a late reply, noise) and dropped
    double minMs = 0, maxMs = 0, totalMs = 0; // response times of replies and exceptions

    // "requests 3, replies 2, timeouts 1, exceptions 0, rejected 1 (bad checksum 1, wrong
    // address 0, wrong length 0), stray bytes dropped 9, response min/mean/max 4.1/4.3/4.6 ms";
    // ", stale N" inside the brackets when Modbus TCP discarded stale replies.
    std::string SummaryLine() const;
};


class Session {
public:
    // trafficLog gets the "TX: ..." line of every request sent, the "RX: ..." line of every
    // accepted reply, as the window's log shows them, and a "DROP: ..." line for stray bytes
    // dropped before a request. Every wait runs `loop`, so whatever else it serves (the stop
    // signals, a broker) is served meanwhile.
    explicit Session(line::EventLoop& loop, std::function<void(const std::string&)> trafficLog = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A network port's open runs the loop while it waits, so a stop ends it early: false,
    // with an empty error text (StopRequested() says why).
    bool Open(const LineSettings& line, line::OpenError* error);
    void Close();
    bool IsOpen() const;
    // Another rate or parity on the open port (a pseudo-terminal keeps no even parity). The
    // quiet a timeout asks for is not waited out at the new settings.
    void ChangeLine(std::int32_t baudRate, Parity parity);
    const LineSettings& Line() const { return line; }

    // One request (with its checksum) and its awaited reply; pending says what to decode a
    // read reply as (cmNone for a write: Ok then carries no values). After a timeout the next
    // request waits until the line has been quiet for that timeout, and whatever arrived
    // meanwhile is dropped (counted in Statistics().strayBytes): a late reply is never taken
    // for the answer to the next request.
    TransactionResult Transact(const std::uint8_t* request, std::size_t length, PendingCommand pending,
                               const Wait& wait);
    TransactionResult FindAddress(const Wait& wait);
    // Find as a scan asks it: a reply from FF or from any address 1..247 is taken, since some
    // devices answer a request to 255 from their own address.
    TransactionResult FindAnyAddress(const Wait& wait);
    TransactionResult ReadData(std::uint8_t address, const Wait& wait);
    TransactionResult ReadSettings(std::uint8_t address, const Wait& wait);
    TransactionResult WriteSettings(std::uint8_t address, const DeviceSettings& settings, const Wait& wait);
    // Whether the last WriteSettings request went out on the line (acknowledged or not).
    bool WriteSent() const { return writeSent; }

    // Waits ms on the open line; ends early, returning false, on a stop or the loss of the
    // port (LostReason() then says why).
    bool Pause(int ms);

    // Discards whatever arrives until the line has been quiet for quietMs (at most maxMs), so a
    // late reply to an earlier request cannot be taken for the answer to the next one.
    void Drain(int quietMs, int maxMs);

    // One line typed on stdin (without its line break), read while the line and the stop
    // signals are still served; nothing on a stop or at the end of input.
    std::optional<std::string> AskLine();

    // Ends the wait in progress (if any) and every later one with Stopped; signal is the one
    // that asked for it (0 for none). Called from an event of the loop.
    void RequestStop(int signal = 0);
    bool StopRequested() const { return stopRequested; }
    int StopSignal() const { return stopSignal; }

    std::string LostReason() const;
    const LineStatistics& Statistics() const { return statistics; }

private:
    struct Link;
    void KeepQuiet();
    void DropStray();
    bool Lost() const;
    TransactionResult Exchange(const std::uint8_t* request, std::size_t length, PendingCommand pending,
                               const Wait& wait, bool anyAddress);

    std::unique_ptr<Link> link;
    LineSettings line;
    std::function<void(const std::string&)> log;
    LineStatistics statistics;
    bool answered = false; // the last request had its reply
    int quietAfterTimeoutMs = 0;  // the timeout of the last attempt, when it timed out
    std::int64_t timedOutAtNs = 0; // ... and when
    bool writeSent = false;
    bool stopRequested = false;
    int stopSignal = 0;
};

} // namespace movara::cli
