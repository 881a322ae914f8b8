/*
 * Checks how a reply that arrives in pieces is put together until its checksum fits. AcceptChunk
 * looks at the new chunk alone first; if that is no frame, the chunk goes behind the bytes
 * gathered so far and the whole is examined. Frame and Length show what was examined last, while
 * Gathered tells how many bytes are kept for the next chunk. A valid frame empties the gathered
 * bytes, and so does a chunk that would take them past 255. The order of chunks therefore matters,
 * and each test starts with its own ReplyAssembly.
 */
#include "Crc16.h"
#include "Hex.h"
#include "ReplyAssembly.h"

#include <gtest/gtest.h>

#include <vector>

namespace movara {
namespace {

using test::Hex;
using test::ToHex;

// Seven bytes followed by their checksum, low byte first, as Modbus RTU sends it.
constexpr const char* kReadDataReply = "01 03 04 00 EB 02 30 8B 73";

struct CrcValidCase {
    const char* name;
    const char* frame;
    bool valid;
};

class CrcValidity : public ::testing::TestWithParam<CrcValidCase> {};

TEST_P(CrcValidity, DependsOnTheTrailingChecksum)
{
    const auto frame = Hex(GetParam().frame);
    EXPECT_EQ(CrcValid(frame.data(), frame.size()), GetParam().valid);
}

// The Modbus checksum starts at FFFF, so with no data in front FF FF is its own valid checksum,
// while 00 00 is not. Fewer than two bytes cannot hold a checksum and are invalid.
INSTANTIATE_TEST_SUITE_P(
    Frames, CrcValidity,
    ::testing::Values(CrcValidCase{"Empty", "", false},
                      CrcValidCase{"OneByte", "FF", false},
                      CrcValidCase{"ChecksumOfNothing_FF_FF", "FF FF", true},
                      CrcValidCase{"TwoZeros", "00 00", false},
                      CrcValidCase{"ReadDataReply", kReadDataReply, true},
                      CrcValidCase{"LastByteCorrupted", "01 03 04 00 EB 02 30 8B 72", false},
                      CrcValidCase{"DataByteCorrupted", "01 03 04 00 EC 02 30 8B 73", false},
                      CrcValidCase{"ChecksumBytesSwapped", "01 03 04 00 EB 02 30 73 8B", false}),
    [](const auto& info) { return std::string(info.param.name); });

// One chunk and what the reassembly shows after it.
struct Step {
    const char* chunk;
    // Length of the frame examined in this step, which may be the chunk alone or include the
    // gathered bytes.
    int frameLen;
    bool valid;
    // Bytes kept for the next chunk, 0 after a valid frame.
    int gathered;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

class ReassemblySequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ReassemblySequence, LeavesTheExpectedFrameAfterEachChunk)
{
    ReplyAssembly assembly;
    std::vector<std::uint8_t> before; // the bytes gathered before the current chunk
    int stepNumber = 0;
    for (const Step& step : GetParam().steps) {
        // Failures inside the loop carry the number and bytes of the chunk, as all steps share the
        // same assertions.
        SCOPED_TRACE(::testing::Message() << "chunk " << ++stepNumber << " [" << step.chunk << "]");
        const auto chunk = Hex(step.chunk);
        const bool valid = assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size()));

        EXPECT_EQ(valid, step.valid);
        EXPECT_EQ(assembly.Valid(), step.valid);
        // Fatal, because the comparisons below rely on this length.
        ASSERT_EQ(assembly.Length(), step.frameLen);
        EXPECT_EQ(assembly.Gathered(), step.gathered);

        // The frame is either the chunk alone or the chunk behind what was gathered.
        auto expected = chunk;
        // A length different from the chunk's means the gathered bytes were put in front. In
        // SplitAfter3 the second chunk has 6 bytes and the frame 9, so the 3 earlier bytes are
        // inserted.
        if (static_cast<std::size_t>(step.frameLen) != chunk.size())
            expected.insert(expected.begin(), before.begin(), before.end());
        EXPECT_EQ(ToHex(assembly.Frame().data(), assembly.Length()), ToHex(expected.data(), expected.size()));
        // Bytes from a longer earlier frame must not remain behind a shorter one. The assertion is
        // fatal so that one leftover does not produce a message for each byte.
        for (std::size_t i = step.frameLen; i < kFrameBufferSize; ++i)
            ASSERT_EQ(assembly.Frame()[i], 0) << "byte " << i << " beyond the frame";

        // Keeps the test's own copy in step with the assembly. If neither branch applies, as after
        // a chunk of one byte (frame 1, gathered 8) or an empty one (frame 0, gathered 3), the
        // gathered bytes are unchanged and so is the copy.
        if (step.gathered == 0)
            before.clear();
        else if (step.gathered == step.frameLen)
            before = expected;
    }
}

// ValidChunkDropsWhatWasGathered shows that the chunk is tried alone first: joined with the 4
// bytes before it, the reply would be 13 bytes long and not valid. FF FF counts as a frame for the
// same reason and discards 3 good bytes. In NextReplyStartsEmpty the last chunk gives 3, not 12,
// as the completed reply is gone.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ReassemblySequence,
    ::testing::Values(
        SequenceCase{"WholeReplyInOneChunk", {{kReadDataReply, 9, true, 0}}},
        SequenceCase{"SplitAfter3", {{"01 03 04", 3, false, 3}, {"00 EB 02 30 8B 73", 9, true, 0}}},
        SequenceCase{"SplitInThree",
                     {{"01 03 04", 3, false, 3}, {"00 EB 02", 6, false, 6}, {"30 8B 73", 9, true, 0}}},
        // A chunk of one byte is examined alone and never gathered, so this reply cannot
        // complete; the 8 bytes wait for the next request.
        SequenceCase{"SplitAfter8_OneByteTailIsNotGathered",
                     {{"01 03 04 00 EB 02 30 8B", 8, false, 8},
                      {"73", 1, false, 8},
                      {"AA BB", 10, false, 10}}},
        SequenceCase{"ValidChunkDropsWhatWasGathered",
                     {{"01 03 04 00", 4, false, 4}, {kReadDataReply, 9, true, 0}}},
        SequenceCase{"ChecksumOfNothingDropsWhatWasGathered",
                     {{"01 03 04", 3, false, 3}, {"FF FF", 2, true, 0}}},
        SequenceCase{"EmptyChunkKeepsWhatWasGathered",
                     {{"01 03 04", 3, false, 3}, {"", 0, false, 3}, {"00 EB 02 30 8B 73", 9, true, 0}}},
        // Junk ahead of a split reply stays in front of it: the reply is never seen.
        SequenceCase{"JunkAheadOfSplitReply",
                     {{"AA BB", 2, false, 2}, {"01 03 04", 5, false, 5}, {"00 EB 02 30 8B 73", 11, false, 11}}},
        SequenceCase{"NextReplyStartsEmpty",
                     {{"01 03 04", 3, false, 3},
                      {"00 EB 02 30 8B 73", 9, true, 0},
                      {"01 03 04", 3, false, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed filler, the same on each run: each byte is 7 more than the one before, wrapping at 256.
// Different seeds give different chunks.
std::vector<std::uint8_t> Junk(std::size_t count, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Gathers `count` bytes in chunks of 50 (and a remainder), none of which is a frame.
void Gather(ReplyAssembly& assembly, int count)
{
    std::uint8_t seed = 1;
    // The count must not leave a last chunk of one byte, since such a chunk is not gathered and
    // the loop would not end. 250 is five chunks of 50, and 249 is four of 50 and one of 49.
    while (assembly.Gathered() < count) {
        const int size = std::min(50, count - assembly.Gathered());
        const auto chunk = Junk(size, seed++);
        // Filler that happened to form a valid frame would empty the buffer, so this is checked
        // for each chunk. A fatal assertion requires a function returning void, and it leaves just
        // this helper, not the calling test.
        ASSERT_FALSE(assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(size)));
    }
    ASSERT_EQ(assembly.Gathered(), count);
}

TEST(ReassemblyLimit, ChunkThatWouldReach256EmptiesTheBufferAndIsExaminedAlone)
{
    ReplyAssembly assembly;
    // 250 bytes and the 6 to come make 256, one more than can be gathered.
    Gather(assembly, 250);
    const auto chunk = Hex("01 02 03 04 05 06");
    EXPECT_FALSE(assembly.AcceptChunk(chunk.data(), 6));
    EXPECT_EQ(assembly.Length(), 6);
    // The chunk that overflowed is not kept either; it is examined once and then forgotten.
    EXPECT_EQ(assembly.Gathered(), 0);
    // Looks at 7 bytes for a 6-byte chunk: the final 00 shows that the old bytes were cleared.
    EXPECT_EQ(ToHex(assembly.Frame().data(), 7), "01 02 03 04 05 06 00");

    // Started again empty: the next chunk is the first one gathered.
    EXPECT_FALSE(assembly.AcceptChunk(chunk.data(), 3));
    EXPECT_EQ(assembly.Gathered(), 3);
}

TEST(ReassemblyLimit, UpTo255BytesAreGathered)
{
    ReplyAssembly assembly;
    // 249 and 6 make exactly 255, the most that fits. The chunk lands at positions 249 to 254, and
    // position 255 stays zero.
    Gather(assembly, 249);
    const auto chunk = Hex("01 02 03 04 05 06");
    assembly.AcceptChunk(chunk.data(), 6);
    EXPECT_EQ(assembly.Length(), 255);
    EXPECT_EQ(assembly.Gathered(), 255);
    EXPECT_EQ(assembly.Frame()[249], 0x01);
    EXPECT_EQ(assembly.Frame()[254], 0x06);
    EXPECT_EQ(assembly.Frame()[255], 0);

    // Full: any further chunk of two or more bytes overflows.
    assembly.AcceptChunk(chunk.data(), 2);
    EXPECT_EQ(assembly.Length(), 2);
    EXPECT_EQ(assembly.Gathered(), 0);
}

TEST(ReassemblyLimit, LongChunkIsCutTo255BytesAndNotGathered)
{
    ReplyAssembly assembly;
    const auto gathered = Hex("01 03 04");
    // Three bytes are waiting, so that the zero count below proves they were dropped and not just
    // absent.
    assembly.AcceptChunk(gathered.data(), 3);

    const auto chunk = Junk(300, 9);
    // The cut happens before the examination: bytes 255 to 299 play no part in the result.
    EXPECT_FALSE(assembly.AcceptChunk(chunk.data(), 300));
    EXPECT_EQ(assembly.Length(), 255);
    EXPECT_EQ(assembly.Gathered(), 0);
    EXPECT_EQ(ToHex(assembly.Frame().data(), 255), ToHex(chunk.data(), 255));
    EXPECT_EQ(assembly.Frame()[255], 0);
}

TEST(ReassemblyLimit, LongChunkWhoseFirst255BytesAreAFrameIsValid)
{
    ReplyAssembly assembly;
    auto chunk = Junk(300, 3);
    // Puts the checksum of the first 253 bytes at positions 253 and 254, so the first 255 bytes
    // form a valid frame and the remaining 45 are surplus.
    AppendCrc(chunk.data(), 253);
    EXPECT_TRUE(assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size())));
    EXPECT_EQ(assembly.Length(), 255);
    EXPECT_EQ(assembly.Gathered(), 0);
}

TEST(ReassemblyFrame, OneByteChunkLeavesEverythingBehindItZero)
{
    ReplyAssembly assembly;
    const auto reply = Hex(kReadDataReply);
    // Leaves a 9-byte frame in the buffer, giving the single byte after it something to clear.
    ASSERT_TRUE(assembly.AcceptChunk(reply.data(), 9));
    const std::uint8_t one = 0x7E;
    EXPECT_FALSE(assembly.AcceptChunk(&one, 1));
    EXPECT_EQ(assembly.Length(), 1);
    EXPECT_EQ(assembly.Frame()[0], 0x7E);
    for (std::size_t i = 1; i < kFrameBufferSize; ++i)
        ASSERT_EQ(assembly.Frame()[i], 0) << "byte " << i;
}

TEST(ReassemblyFrame, ResetDropsWhatWasGathered)
{
    ReplyAssembly assembly;
    const auto reply = Hex(kReadDataReply);
    assembly.AcceptChunk(reply.data(), 3);
    ASSERT_EQ(assembly.Gathered(), 3);
    assembly.Reset();
    EXPECT_EQ(assembly.Gathered(), 0);
    // The other 6 bytes of the same reply. Without the Reset they would complete the 9-byte frame;
    // now they are examined alone, found invalid and gathered as a new beginning.
    EXPECT_FALSE(assembly.AcceptChunk(reply.data() + 3, 6));
    EXPECT_EQ(assembly.Length(), 6);
    EXPECT_EQ(assembly.Gathered(), 6);
}

TEST(ReassemblyFrame, StartsEmpty)
{
    const ReplyAssembly assembly;
    EXPECT_EQ(assembly.Length(), 0);
    EXPECT_EQ(assembly.Gathered(), 0);
    // An empty frame must not count as valid, or a caller could take it for a reply before any
    // chunk has arrived.
    EXPECT_FALSE(assembly.Valid());
}

} // namespace
} // namespace movara
