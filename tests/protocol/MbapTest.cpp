/*
 * Checks the conversion between RTU frames and Modbus TCP frames in both directions. Wrap drops
 * the RTU checksum and puts a header with a fresh transaction id in front; Accept takes received
 * bytes in pieces of any size and hands back replies to the current transaction as RTU, checksum
 * restored. The id from the latest Wrap decides which replies count, so the tests wrap a request
 * before feeding its reply. Rejected counts what was thrown away and Pending the bytes still
 * waiting. The closing checks feed converted replies to the same matching and decoding code that
 * takes RTU frames.
 */
#include "AwaitedReply.h"
#include "Frames.h"
#include "Hex.h"
#include "Interpretation.h"
#include "Mbap.h"

#include <gtest/gtest.h>

#include <vector>

namespace movara {
namespace {

using test::Hex;
using test::SplitChunks;
using test::ToHex;

// Requests and replies as a libmodbus 3.1.6 TCP client and server exchanged them (captured
// with modbus_set_debug); the RTU checksums were worked out apart from this code.
struct ExchangeCase {
    const char* name;
    const char* rtuRequest;  // as the engine builds it, checksum included
    const char* mbapRequest; // on the wire, transaction id 1
    const char* mbapReply;
    const char* rtuReply; // what the awaited-reply logic is handed
};

class MbapExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(MbapExchange, WrapsTheRequestAndHandsBackTheReplyAsRtu)
{
    // A new framing for each row, because the expected bytes start with transaction id 1, the
    // first one given out.
    MbapFraming framing;
    const auto request = Hex(GetParam().rtuRequest);
    EXPECT_EQ(ToHex(framing.Wrap(request.data(), request.size())), GetParam().mbapRequest);

    const auto reply = Hex(GetParam().mbapReply);
    std::vector<std::uint8_t> rtu;
    framing.Accept(reply.data(), reply.size(), rtu);
    EXPECT_EQ(ToHex(rtu), GetParam().rtuReply);
    // A reply that fits must leave the counter alone, so that it reflects only discarded input.
    EXPECT_EQ(framing.Rejected(), 0u);

    // The converted reply is what the request awaits, as on a serial line.
    const AwaitedReply awaited = AwaitedReplyTo(request.data(), request.size());
    // The match must span the whole converted frame, so a stray byte before or after it would show
    // up in the length. An exception reply counts as a match as well.
    const FrameMatch match = FindAwaitedFrame(awaited, rtu.data(), rtu.size());
    EXPECT_NE(match.kind, FrameMatch::None);
    EXPECT_EQ(match.length, rtu.size());
}

// The fifth and sixth header bytes count what follows them, the unit included and the RTU checksum
// left out. WriteSettings has 19 RTU bytes, less 2 for the checksum, giving 17, or 00 11. In the
// Exception row the function 03 comes back as 83, with its top bit set, and the length is 3.
INSTANTIATE_TEST_SUITE_P(
    Libmodbus, MbapExchange,
    ::testing::Values(
        ExchangeCase{"ReadData", "01 03 00 00 00 02 C4 0B",
                     "00 01 00 00 00 06 01 03 00 00 00 02",
                     "00 01 00 00 00 07 01 03 04 00 EB 02 30",
                     "01 03 04 00 EB 02 30 8B 73"},
        ExchangeCase{"ReadSettingsWithMinusOneTenth", "01 03 00 64 00 06 84 17",
                     "00 01 00 00 00 06 01 03 00 64 00 06",
                     "00 01 00 00 00 0F 01 03 0C 00 01 00 03 00 00 FF FF 00 0F 01 05",
                     "01 03 0C 00 01 00 03 00 00 FF FF 00 0F 01 05 72 F7"},
        ExchangeCase{"WriteSettings", "01 10 00 64 00 05 0A 00 02 00 04 00 01 FF FF FF EC 45 65",
                     "00 01 00 00 00 11 01 10 00 64 00 05 0A 00 02 00 04 00 01 FF FF FF EC",
                     "00 01 00 00 00 06 01 10 00 64 00 05",
                     "01 10 00 64 00 05 41 D5"},
        ExchangeCase{"FindGoesToUnit255", "FF 03 00 64 00 01 D0 0B",
                     "00 01 00 00 00 06 FF 03 00 64 00 01",
                     "00 01 00 00 00 05 FF 03 02 00 02",
                     "FF 03 02 00 02 10 51"},
        ExchangeCase{"Exception", "01 03 00 00 00 02 C4 0B",
                     "00 01 00 00 00 06 01 03 00 00 00 02",
                     "00 01 00 00 00 03 01 83 02",
                     "01 83 02 C0 F1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MbapFraming, EachRequestTakesTheNextTransactionIdAndWrapsAround)
{
    MbapFraming framing;
    const auto request = Hex("01 03 00 00 00 02 C4 0B");
    // The first five characters of the hex text are the first two bytes, which hold the
    // transaction id.
    EXPECT_EQ(ToHex(framing.Wrap(request.data(), request.size())).substr(0, 5), "00 01");
    EXPECT_EQ(ToHex(framing.Wrap(request.data(), request.size())).substr(0, 5), "00 02");
    // Two ids are used up already, so 65533 more bring the counter to 65535, the largest 16-bit
    // value. The following request must get 0.
    for (int i = 0; i < 65533; ++i)
        framing.Wrap(request.data(), request.size());
    EXPECT_EQ(framing.TransactionId(), 0xFFFF);
    EXPECT_EQ(ToHex(framing.Wrap(request.data(), request.size())).substr(0, 5), "00 00");
}

TEST(MbapFraming, RefusesARequestTooShortToHoldAFunction)
{
    MbapFraming framing;
    // Without the two checksum bytes just the unit is left. The refusal is an empty result, and it
    // must not use up an id: the counter stays at its starting value of 0.
    const auto request = Hex("01 03 C4");
    EXPECT_TRUE(framing.Wrap(request.data(), request.size()).empty());
    EXPECT_EQ(framing.TransactionId(), 0);
}

// Replies after the third request (transaction id 3) arriving in the pieces given.
struct StreamCase {
    const char* name;
    const char* chunks; // '|' between pieces
    const char* rtu;    // everything handed back
    // Counts discarded stretches rather than bytes: the three FF bytes in GarbageAheadOfTheReply
    // add 1.
    std::uint64_t rejected;
    // Bytes still held after the last piece because they do not yet make up a reply.
    std::size_t pending;
};

class MbapStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MbapStream, TakesOnlyTheCurrentTransactionHoweverTheStreamIsCut)
{
    MbapFraming framing;
    const auto request = Hex("01 03 00 00 00 02 C4 0B");
    // Makes 3 the current id, so a reply with id 2 is stale and one with id 3 is expected.
    for (int i = 0; i < 3; ++i)
        framing.Wrap(request.data(), request.size());
    std::vector<std::uint8_t> rtu;
    // The same framing and output vector serve all pieces, as what is left of one piece has to
    // join up with the next.
    for (const auto& chunk : SplitChunks(GetParam().chunks)) {
        const auto bytes = Hex(chunk);
        framing.Accept(bytes.data(), bytes.size(), rtu);
    }
    EXPECT_EQ(ToHex(rtu), GetParam().rtu);
    EXPECT_EQ(framing.Rejected(), GetParam().rejected);
    EXPECT_EQ(framing.Pending(), GetParam().pending);
}

// HalfAReply announces 7 bytes after its 6-byte header, 13 in all; 9 have come, so 9 are pending
// and nothing is rejected. A whole reply with a foreign id is consumed and leaves nothing pending.
// A wrong protocol id leaves the last 6 of 13 bytes pending, where a new header may be starting.
// Length 00 FF is 255, one more than the 254 that a unit and the largest Modbus PDU can take. The
// unit is not judged here: unit 02 passes through.
INSTANTIATE_TEST_SUITE_P(
    Replies, MbapStream,
    ::testing::Values(
        StreamCase{"Whole", "00 03 00 00 00 07 01 03 04 00 EB 02 30", "01 03 04 00 EB 02 30 8B 73", 0, 0},
        StreamCase{"ByteByByte", "00|03|00|00|00|07|01|03|04|00|EB|02|30", "01 03 04 00 EB 02 30 8B 73", 0, 0},
        StreamCase{"SplitInsideTheHeader", "00 03 00 00|00 07 01 03 04 00 EB 02 30", "01 03 04 00 EB 02 30 8B 73", 0, 0},
        StreamCase{"HalfAReply", "00 03 00 00 00 07 01 03 04", "", 0, 9},
        // A late reply to the second request comes first in the same read.
        StreamCase{"StaleAheadOfTheReply",
                   "00 02 00 00 00 07 01 03 04 00 11 02 22 00 03 00 00 00 07 01 03 04 00 EB 02 30",
                   "01 03 04 00 EB 02 30 8B 73", 1, 0},
        StreamCase{"ForeignTransactionOnly", "12 34 00 00 00 07 01 03 04 00 EB 02 30", "", 1, 0},
        StreamCase{"AnotherUnitIsLeftToTheAwaitedReply", "00 03 00 00 00 07 02 03 04 00 EB 02 30",
                   "02 03 04 00 EB 02 30 B8 73", 0, 0},
        StreamCase{"ProtocolIdNotModbus", "00 03 00 01 00 07 01 03 04 00 EB 02 30", "", 1, 6},
        StreamCase{"GarbageAheadOfTheReply", "FF FF FF|00 03 00 00 00 07 01 03 04 00 EB 02 30",
                   "01 03 04 00 EB 02 30 8B 73", 1, 0},
        StreamCase{"LengthZero", "00 03 00 00 00 00|00 03 00 00 00 07 01 03 04 00 EB 02 30",
                   "01 03 04 00 EB 02 30 8B 73", 1, 0},
        StreamCase{"LengthBeyondAnyPdu", "00 03 00 00 00 FF 01 03", "", 1, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MbapFraming, TheRestOfALateReplyIsRecognisedAfterTheNextRequest)
{
    MbapFraming framing;
    const auto request = Hex("01 03 00 00 00 02 C4 0B");
    framing.Wrap(request.data(), request.size());
    std::vector<std::uint8_t> rtu;
    const auto half = Hex("00 01 00 00 00 07 01 03 04");
    framing.Accept(half.data(), half.size(), rtu);
    // Must not clear the 9 bytes already held. Without them the rest would begin with 00 11 02 22,
    // which would be read as the start of a header.
    framing.Wrap(request.data(), request.size());
    // The first four bytes complete the reply to id 1, which is now stale and counts as one
    // rejection. The reply to id 2 follows in the same piece and is the one handed back.
    const auto rest = Hex("00 11 02 22 00 02 00 00 00 07 01 03 04 00 EB 02 30");
    framing.Accept(rest.data(), rest.size(), rtu);
    EXPECT_EQ(ToHex(rtu), "01 03 04 00 EB 02 30 8B 73");
    EXPECT_EQ(framing.Rejected(), 1u);
}

TEST(MbapFraming, TheConvertedReplyDecodesAsOnASerialLine)
{
    MbapFraming framing;
    FrameBuffer TxFrame;
    const std::size_t length = BuildReadData(TxFrame, 1);
    // The wrapped bytes are not needed; the call is there to make id 1 current, or the reply below
    // would not be accepted.
    framing.Wrap(TxFrame.data(), length);
    const auto reply = Hex("00 01 00 00 00 07 01 03 04 FF FF 02 30");
    std::vector<std::uint8_t> rtu;
    framing.Accept(reply.data(), reply.size(), rtu);
    // Stops here on any other kind, since the decoding below expects a read reply.
    ASSERT_EQ(Classify(rtu.data(), static_cast<int>(rtu.size()), true, 1), rkReadReply);
    const auto decoded = DecodeReadReply(rtu.data(), static_cast<int>(rtu.size()), cmReadData);
    ASSERT_TRUE(decoded.has_value());
    // FF FF is read as a signed 16-bit number, -1, and 02 30 as 560. std::get throws, and so fails
    // the test, if the reply was decoded into another type.
    EXPECT_EQ(std::get<MeasurementReading>(*decoded), (MeasurementReading{-1, 560}));
}

} // namespace
} // namespace movara
