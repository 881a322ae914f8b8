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

std::vector<std::uint8_t> MbapFraming::Wrap(const std::uint8_t* rtu, std::size_t length)
{
    if (length < 4 || length - 2 > kMbapLongestLength)
        return {};
    ++transactionId_;
    const std::size_t unitAndPdu = length - 2;
    std::vector<std::uint8_t> adu;
    adu.reserve(6 + unitAndPdu);
    PutU16(adu, transactionId_);
    PutU16(adu, 0);
    PutU16(adu, unitAndPdu);
    adu.insert(adu.end(), rtu, rtu + unitAndPdu);
    return adu;
}

void MbapFraming::Accept(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& rtu)
{
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::size_t at = 0;
    while (pending_.size() - at >= kMbapHeaderSize) {
        const std::uint8_t* header = pending_.data() + at;
        const std::size_t length = U16(header + 4);
        // Once lost, only a header of the current transaction is trusted to end the search.
        if (U16(header + 2) != 0 || length < 2 || length > kMbapLongestLength
            || (searching_ && U16(header) != transactionId_)) {
            if (!searching_)
                ++rejected_;
            searching_ = true;
            ++at;
            continue;
        }
        searching_ = false;
        if (pending_.size() - at < 6 + length)
            break;
        if (U16(header) == transactionId_) {
            const std::size_t start = rtu.size();
            rtu.insert(rtu.end(), header + 6, header + 6 + length);
            rtu.resize(rtu.size() + 2);
            AppendCrc(rtu.data() + start, length);
        } else {
            ++rejected_;
        }
        at += 6 + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace movara
