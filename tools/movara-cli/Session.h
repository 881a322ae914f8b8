#pragma once

// One open line to a transmitter and the transactions of the live commands: the same request
// frames as the window, sent after the same reset of the reassembly, and every received chunk taken through the
// reassembly, classification and decoding of the engine.

#include "Frames.h"
#include "Interpretation.h"
#include "ReplyAssembly.h"
#include "TComm.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movara::cli {

struct LineSettings {
    QString port;
    std::int32_t baudRate = 9600;
    TParity parity = TParity::None;
};

struct TransactionResult {
    enum Outcome {
        Ok,        // the awaited reply came; decoded holds its values (nothing for a write)
        Exception, // the device refused: exceptionCode
        Timeout,   // no valid reply of the right kind within the deadline, after all retries
        PortLost,  // the port went away: lostReason
        Stopped,   // RequestStop() ended the wait
    };
    Outcome outcome = Timeout;
    std::optional<DecodedReply> decoded;
    std::uint8_t exceptionCode = 0;
    QString lostReason;
    std::size_t bytesReceived = 0; // in the last attempt, whether or not they made a frame
};

// Inter-byte gap that ends a received chunk: one and a half characters of 11 bits, at least
// 2 ms. Shorter than the silence a slave leaves between frames, so a burst of line noise ahead
// of a reply arrives as a chunk of its own instead of spoiling the reply's checksum; a reply
// cut into several chunks is put together again by the reassembly.
int ChunkGapMs(std::int32_t baudRate);

class Session : public QObject {
    Q_OBJECT
public:
    // trafficLog gets the "TX: ..." line of every request sent and the "RX: ..." line of every
    // accepted reply, as the window's log shows them.
    explicit Session(std::function<void(const std::string&)> trafficLog = {});
    ~Session() override;

    bool Open(const LineSettings& line, QString* reason);
    void Close();

    // Each waits up to timeoutMs from just before the request is sent, and resends up to
    // `retries` times after a timeout.
    TransactionResult FindAddress(int timeoutMs, int retries);
    // Find as a scan asks it: a reply from FF or from any address 1..247 is taken, since some
    // devices answer a request to 255 from their own address.
    TransactionResult FindAnyAddress(int timeoutMs);
    TransactionResult ReadData(std::uint8_t address, int timeoutMs, int retries);
    TransactionResult ReadSettings(std::uint8_t address, int timeoutMs, int retries);
    TransactionResult WriteSettings(std::uint8_t address, const DeviceSettings& settings,
                                    int timeoutMs, int retries);

    // Discards whatever arrives until the line has been quiet for quietMs (at most maxMs), so a
    // late reply to an earlier request cannot be taken for the answer to the next one.
    void Drain(int quietMs, int maxMs);

    // Ends the wait in progress (if any) and every later one with Stopped. Safe to call from
    // a slot on this session's thread, e.g. on a signal.
    void RequestStop();
    bool StopRequested() const { return stopRequested; }

signals:
    void StopNow();

private:
    enum class Awaited { FindReply, FindReplyAnyAddress, DataReply, SettingsReply, WriteAck };
    TransactionResult Transact(std::size_t length, Awaited awaited, int timeoutMs, int retries);
    // Whether the accepted frame is the reply the request asked for.
    bool IsAwaitedReply(ReplyKind kind, Awaited awaited) const;

    TComm comm;
    ReplyAssembly assembly;
    FrameBuffer TxFrame{};
    std::uint8_t ExpectedAddress = 0;
    PendingCommand pending = cmNone;
    std::function<void(const std::string&)> log;
    bool stopRequested = false;
    QString lostReason;
};

} // namespace movara::cli
