/*
 * Converts between RTU frames and Modbus TCP units, dropping the CRC on the way out and computing
 * a new one on the way in. Wrap advances the transaction id that Accept later compares replies
 * with, so a request must be wrapped before its reply is accepted. Accept gathers stream pieces in
 * pending_ and removes what it has dealt with.
 */
#include "Mbap.h"

#include "Frames.h"

namespace movara {
namespace {

std::uint16_t U16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutU16(std::vector<std::uint8_t>& out, std::size_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

std::optional<MbapHeader> ReadMbapHeader(const std::uint8_t* bytes)
{
    const std::size_t length = U16(bytes + 4);
    // The caller must supply enough bytes; nothing here checks their number.
    if (U16(bytes + 2) != 0 || length < 2 || length > kMbapLongestLength)
        return std::nullopt;
    return MbapHeader{U16(bytes), length};
}

void AppendMbapAdu(std::vector<std::uint8_t>& out, std::uint16_t transactionId,
                   const std::uint8_t* unitAndPdu, std::size_t count)
{
    PutU16(out, transactionId);
    PutU16(out, 0);
    PutU16(out, count);
    out.insert(out.end(), unitAndPdu, unitAndPdu + count);
}

void AppendRtuFrame(std::vector<std::uint8_t>& out, const std::uint8_t* unitAndPdu, std::size_t count)
{
    // Kept as an offset, not a pointer, since the insert and resize may move the storage.
    const std::size_t start = out.size();
    out.insert(out.end(), unitAndPdu, unitAndPdu + count);
    out.resize(out.size() + 2);
    AppendCrc(out.data() + start, count);
}

std::vector<std::uint8_t> MbapFraming::Wrap(const std::uint8_t* rtu, std::size_t length)
{
    // The first test also keeps the unsigned length - 2 from wrapping.
    if (length < 4 || length - 2 > kMbapLongestLength)
        return {};
    ++transactionId_;
    std::vector<std::uint8_t> adu;
    adu.reserve(kMbapUnitOffset + length - 2);
    AppendMbapAdu(adu, transactionId_, rtu, length - 2);
    return adu;
}

void MbapFraming::Accept(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& rtu)
{
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::size_t at = 0;
    while (pending_.size() - at >= kMbapHeaderSize) {
        const std::uint8_t* adu = pending_.data() + at;
        const auto header = ReadMbapHeader(adu);
        // Once lost, only a header of the current transaction is trusted to end the search.
        if (!header || (searching_ && header->transactionId != transactionId_)) {
            if (!searching_)
                ++rejected_;
            searching_ = true;
            ++at;
            continue;
        }
        searching_ = false;
        // The incomplete unit stays in pending_, and its header is read again on the next call.
        if (pending_.size() - at < kMbapUnitOffset + header->length)
            break;
        if (header->transactionId == transactionId_)
            AppendRtuFrame(rtu, adu + kMbapUnitOffset, header->length);
        else
            ++rejected_;
        at += kMbapUnitOffset + header->length;
    }
    // Erased once after the loop, so adu stays valid while frames are copied.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace movara
