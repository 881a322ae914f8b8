/*
 * Checks that the answer to a request is found among the bytes received since, and that bytes
 * which don't qualify get a reason. Both tables turn hex text into bytes, let AwaitedReplyTo
 * derive from the request what its answer must look like, and hand that with the received bytes to
 * FindAwaitedFrame or WhyRejected. The request decides the outcome, so the same valid frame is a
 * reply in one row and nothing in another. The rows share no state.
 */
#include "AwaitedReply.h"
#include "Hex.h"

#include <gtest/gtest.h>

#include <ostream>

namespace movara {
namespace {

using test::Hex;

// Asks for 2 registers, so its reply has 3 + 4 + 2 = 9 bytes.
constexpr const char* kReadData = "01 03 00 00 00 02 C4 0B";
// Asks for 6 registers, so its reply has 3 + 12 + 2 = 17 bytes.
constexpr const char* kReadSettings = "01 03 00 64 00 06 84 17";
// Writes 5 registers as 0A, or 10, data bytes. The echo repeats just the start and the count, 8
// bytes with the CRC.
constexpr const char* kWrite = "01 10 00 64 00 05 0A 00 01 00 03 00 00 00 19 FF F6 4A BD";

struct MatchCase {
    const char* name;
    const char* request;
    const char* received; // all bytes since the request
    FrameMatch::Kind kind;
    // Index in `received` of the frame's first byte. In rows of kind None it is a filler and isn't
    // compared.
    std::size_t offset;
};

// Short CTest names: the row is shown by its name.
void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }

class AwaitedFrame : public ::testing::TestWithParam<MatchCase> {};

TEST_P(AwaitedFrame, FoundWhereverItStarts)
{
    const MatchCase& c = GetParam();
    const auto request = Hex(c.request);
    const auto received = Hex(c.received);
    const FrameMatch m = FindAwaitedFrame(AwaitedReplyTo(request.data(), request.size()), received.data(),
                                          received.size());
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind != FrameMatch::None) {
        EXPECT_EQ(m.offset, c.offset);
    }
}

// In DataAfterNoise the noise itself contains the address 01 at index 1, but C3 follows it, which
// is neither 03 nor 83. The search must go on to index 4 instead of settling on the first matching
// address.
INSTANTIATE_TEST_SUITE_P(Replies, AwaitedFrame, ::testing::Values(
    MatchCase{"Data", kReadData, "01 03 04 00 EB 02 30 8B 73", FrameMatch::Reply, 0},
    MatchCase{"DataAfterNoise", kReadData, "5A 01 C3 99 01 03 04 00 EB 02 30 8B 73", FrameMatch::Reply, 4},
    MatchCase{"DataWithTrailingByte", kReadData, "01 03 04 00 EB 02 30 8B 73 00", FrameMatch::Reply, 0},
    MatchCase{"DataLastByteMissing", kReadData, "01 03 04 00 EB 02 30 8B", FrameMatch::None, 0},
    MatchCase{"DataBadCrc", kReadData, "01 03 04 00 EB 02 30 8B 74", FrameMatch::None, 0},
    MatchCase{"DataOtherAddress", kReadData, "02 03 04 00 EB 02 30 B8 73", FrameMatch::None, 0},
    // A valid reply to the settings read is not the answer to a data read, and the other way round.
    MatchCase{"SettingsForData", kReadData, "01 03 0C 00 01 00 03 00 00 00 00 FF F6 00 69 93 74",
              FrameMatch::None, 0},
    MatchCase{"DataForSettings", kReadSettings, "01 03 04 00 EB 02 30 8B 73", FrameMatch::None, 0},
    MatchCase{"Settings", kReadSettings, "01 03 0C 00 01 00 03 00 00 00 00 FF F6 00 69 93 74", FrameMatch::Reply, 0},
    MatchCase{"WriteEcho", kWrite, "01 10 00 64 00 05 41 D5", FrameMatch::Reply, 0},
    MatchCase{"WriteEchoAfterNoise", kWrite, "FF 00 01 10 00 64 00 05 41 D5", FrameMatch::Reply, 2},
    MatchCase{"Exception", kReadData, "01 83 02 C0 F1", FrameMatch::Exception, 0},
    MatchCase{"ExceptionAfterNoise", kReadData, "77 01 83 02 C0 F1", FrameMatch::Exception, 1},
    // An exception of another function is no answer to this request.
    MatchCase{"ExceptionOfWriteForRead", kReadData, "01 90 02 CD C1", FrameMatch::None, 0},
    MatchCase{"ExceptionBadCrc", kReadData, "01 83 02 C0 F2", FrameMatch::None, 0},
    MatchCase{"Nothing", kReadData, "", FrameMatch::None, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectionCase {
    const char* name;
    const char* received;
    Rejection why;
};

// Short CTest names: the row is shown by its name.
void PrintTo(const RejectionCase& c, std::ostream* out) { *out << c.name; }

class RejectedBytes : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(RejectedBytes, SaysWhy)
{
    // The rows share the data read as their request, so the reasons are relative to address 1 and
    // 4 data bytes.
    const auto request = Hex(kReadData);
    const auto received = Hex(GetParam().received);
    EXPECT_EQ(WhyRejected(AwaitedReplyTo(request.data(), request.size()), received.data(), received.size()),
              GetParam().why);
}

// Receiving nothing is no rejection. WrongLength is a complete settings reply from the right
// address: its count is 0C, or 12, where 4 is awaited.
INSTANTIATE_TEST_SUITE_P(Reasons, RejectedBytes, ::testing::Values(
    RejectionCase{"Nothing", "", Rejection::None},
    RejectionCase{"BadChecksum", "01 03 04 00 EB 02 30 8B 74", Rejection::BadChecksum},
    RejectionCase{"WrongAddress", "02 03 04 00 EB 02 30 B8 73", Rejection::WrongAddress},
    RejectionCase{"WrongLength", "01 03 0C 00 01 00 03 00 00 00 00 FF F6 00 69 93 74", Rejection::WrongLength}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace movara
