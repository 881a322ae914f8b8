#pragma once

// Modbus TCP framing: the RTU request without its checksum, behind the 7-byte MBAP header
// (transaction id, protocol id 0, length, unit id). A gateway converts it to RTU at the far
// end, so the rest of the engine keeps speaking RTU: requests are built as RTU frames and
// replies come back as RTU frames with a checksum of our own, for the awaited-reply logic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace movara {

constexpr std::uint16_t kMbtcpDefaultPort = 502;
constexpr std::size_t kMbapHeaderSize = 7;
// Where the unit id starts: the length field counts the bytes from here on.
constexpr std::size_t kMbapUnitOffset = 6;
// The length field counts the unit id and the PDU; a PDU holds at most 253 bytes.
constexpr std::size_t kMbapLongestLength = 254;

// The header of an ADU: its transaction id, and the length of what follows it (unit id and
// PDU).
struct MbapHeader {
    std::uint16_t transactionId = 0;
    std::size_t length = 0;
};

// The header in the first kMbapHeaderSize bytes, if it is one a Modbus TCP peer sends:
// protocol id 0, and a length from 2 (unit id and function) to kMbapLongestLength.
std::optional<MbapHeader> ReadMbapHeader(const std::uint8_t* bytes);

// Appends an ADU: the header, then the unit id and PDU.
void AppendMbapAdu(std::vector<std::uint8_t>& out, std::uint16_t transactionId,
                   const std::uint8_t* unitAndPdu, std::size_t count);

// Appends unit id and PDU as an RTU frame: with the checksum the serial line would carry.
void AppendRtuFrame(std::vector<std::uint8_t>& out, const std::uint8_t* unitAndPdu, std::size_t count);

// One connection's Modbus TCP framing: the transaction ids it hands out and the bytes of a
// reply that has not arrived whole yet.
class MbapFraming {
public:
    // The request's address becomes the unit id (255 for find address, 0 for a broadcast) and
    // its checksum is dropped. Takes the next transaction id, so that any reply still on its
    // way to an earlier request is stale from now on. Half a reply received stays: TCP keeps
    // the stream in step, so its rest is recognised and dropped when it comes. `rtu` holds
    // address, PDU and CRC; fewer than 4 bytes give an empty result.
    std::vector<std::uint8_t> Wrap(const std::uint8_t* rtu, std::size_t length);

    // Takes received bytes, in whatever pieces the stream cuts them into, and appends to `rtu`
    // each reply to the current transaction as an RTU frame (unit id, PDU, CRC). A reply with
    // another transaction id is dropped and counted as rejected. So is a run of bytes that
    // holds no header a Modbus TCP server sends (protocol id not 0, length out of range): the
    // stream has lost its place, and is searched byte by byte for the current transaction's header.
    void Accept(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& rtu);

    std::uint16_t TransactionId() const { return transactionId_; }
    std::uint64_t Rejected() const { return rejected_; }
    // Bytes received but not yet a whole reply.
    std::size_t Pending() const { return pending_.size(); }

private:
    std::uint16_t transactionId_ = 0;
    std::uint64_t rejected_ = 0;
    std::vector<std::uint8_t> pending_;
    bool searching_ = false; // skipping bytes after a header that made no sense
};

} // namespace movara
