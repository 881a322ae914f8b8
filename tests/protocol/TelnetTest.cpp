/*
 * Checks the client side of Telnet on a byte stream: option negotiation, serial line settings sent
 * as subnegotiations, and the separation of payload from protocol bytes. Traffic is written as hex
 * text; a helper cuts it at '|' and hands the pieces to one client, which returns payload and
 * answers in separate buffers. Negotiation and parser state stay in the client between calls, so
 * the order of opening, feeding and querying is part of what is tested.
 */
#include "Hex.h"
#include "Telnet.h"

#include <gtest/gtest.h>

#include <vector>

namespace movara {
namespace {

using test::Hex;
using test::SplitChunks;
using test::ToHex;

// What ser2net 4.3.11 (accepter telnet(rfc2217)) sent on connect, and after the opening below.
constexpr const char* kSer2netGreeting = "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C";
// A notification inside a subnegotiation, then DO for option 03 once more. The client has already
// offered that option, so neither part may draw an answer.
constexpr const char* kSer2netAfterOpening = "FF FA 2C 6B 00 FF F0 FF FD 03";
constexpr const char* kOpening = "FF FB 2C FF FB 00 FF FD 00 FF FB 03 FF FD 03";

struct Received {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> reply;
};

// Both buffers grow over all chunks, so an expectation sees the joined result of several reads.
// The answers are only collected; a test that needs the server's next move has to feed it itself.
Received Feed(TelnetClient& client, const char* chunks)
{
    Received out;
    for (const auto& chunk : SplitChunks(chunks)) {
        const auto bytes = Hex(chunk);
        client.Accept(bytes.data(), bytes.size(), out.data, out.reply);
    }
    return out;
}

TEST(TelnetClient, AgreesWithSer2netWhenTheClientSpeaksFirst)
{
    TelnetClient client(true);
    EXPECT_EQ(ToHex(client.Opening()), kOpening);
    EXPECT_FALSE(client.ComPortAgreed());
    const Received got = Feed(client, kSer2netGreeting);
    // Only the echo it offers is refused; everything asked for was agreed, so no answer loops.
    EXPECT_EQ(ToHex(got.reply), "FF FE 01");
    EXPECT_TRUE(got.data.empty());
    EXPECT_TRUE(client.ComPortAgreed());
    const Received after = Feed(client, kSer2netAfterOpening);
    EXPECT_TRUE(after.reply.empty());
    EXPECT_TRUE(after.data.empty());
}

TEST(TelnetClient, AgreesWithSer2netWhenTheServerSpeaksFirst)
{
    TelnetClient client(true);
    const Received got = Feed(client, kSer2netGreeting);
    // Answers follow the order of the greeting: WILL 03 gets DO 03, DO 03 gets WILL 03, WILL 01
    // gets DONT 01. DONT 01 gets nothing, because the client never had that option on.
    EXPECT_EQ(ToHex(got.reply), "FF FD 03 FF FB 03 FF FE 01 FF FB 00 FF FD 00 FF FB 2C");
    EXPECT_TRUE(client.ComPortAgreed());
    // Everything the opening would ask for was settled by the answers, so sending it now would
    // only repeat requests.
    EXPECT_TRUE(client.Opening().empty());
}

// The two flags are separate because both can be false: no agreement yet, or a client that was
// created without com port control and turned the option down itself.
struct NegotiationCase {
    const char* name;
    bool comPortControl;
    bool opened; // Opening() sent before the bytes
    const char* received;
    const char* reply;
    bool agreed;
    bool refused;
};

class TelnetNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(TelnetNegotiation, AnswersOnlyWhatChangesAnOption)
{
    const auto& c = GetParam();
    TelnetClient client(c.comPortControl);
    // The returned bytes are not needed here, but the call changes the client: its offers count as
    // sent, so a later DO 2C is an agreement and not a request to answer.
    if (c.opened)
        client.Opening();
    const Received got = Feed(client, c.received);
    EXPECT_EQ(ToHex(got.reply), c.reply);
    EXPECT_EQ(client.ComPortAgreed(), c.agreed);
    EXPECT_EQ(client.ComPortRefused(), c.refused);
    EXPECT_TRUE(got.data.empty());
}

// In ServerDropsComPortAfterAgreeing the DO 2C only confirms the offer and is silent; the DONT 2C
// then switches the option off, which is answered with WONT 2C and counts as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Options, TelnetNegotiation,
    ::testing::Values(
        NegotiationCase{"ServerRefusesComPort", true, true, "FF FE 2C", "", false, true},
        NegotiationCase{"ServerDropsComPortAfterAgreeing", true, true, "FF FD 2C|FF FE 2C", "FF FC 2C", false, true},
        NegotiationCase{"PlainTelnetRefusesComPort", false, false, "FF FD 2C", "FF FC 2C", false, false},
        NegotiationCase{"RefusesAnUnknownOptionBothWays", true, true, "FF FD 18 FF FB 05", "FF FC 18 FF FE 05", false, false},
        NegotiationCase{"RepeatedRequestsGetOneAnswer", true, false, "FF FD 00 FF FD 00 FF FD 00", "FF FB 00", false, false},
        NegotiationCase{"ServerStopsBinary", true, false, "FF FB 00|FF FC 00", "FF FD 00 FF FE 00", false, false},
        NegotiationCase{"WontForAnOptionNeverOnIsNotAnswered", true, false, "FF FC 01 FF FE 01", "", false, false},
        NegotiationCase{"CommandSplitAcrossReads", true, false, "FF|FD|2C", "FF FB 2C", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetClient, SetsTheLineAsSer2netAnswersIt)
{
    TelnetClient client(true);
    // Each setting is its own subnegotiation. The speed takes four bytes, high byte first: 19200
    // is 00 00 4B 00. Then come 8 data bits, 02 for odd parity and 01 for one stop bit.
    EXPECT_EQ(ToHex(client.SetLine({19200, 8, 'O', 1})),
              "FF FA 2C 01 00 00 4B 00 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 02 FF F0 FF FA 2C 04 01 FF F0");
    // ser2net's answers, cut into single bytes: a parser that loses its place shows here.
    const std::string answers =
        "FF FA 2C 65 00 00 4B 00 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 02 FF F0 FF FA 2C 68 01 FF F0";
    const auto bytes = Hex(answers);
    Received got;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // No value may show until the last of the four answers is closed by its final F0, so a
        // caller never sees a half-filled line.
        EXPECT_FALSE(client.ServerLine().has_value()) << "before byte " << i;
        client.Accept(&bytes[i], 1, got.data, got.reply);
    }
    ASSERT_TRUE(client.ServerLine().has_value());
    EXPECT_EQ(*client.ServerLine(), (ComPortLine{19200, 8, 'O', 1}));
    EXPECT_TRUE(got.data.empty());
    EXPECT_TRUE(got.reply.empty());

    // A new setting forgets the old answers until the new ones come.
    EXPECT_EQ(ToHex(client.SetLine({9600, 8, 'E', 2})),
              "FF FA 2C 01 00 00 25 80 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 03 FF F0 FF FA 2C 04 02 FF F0");
    EXPECT_FALSE(client.ServerLine().has_value());
    // The answers carry the request's command number plus 0x64: 01 comes back as 65, 04 as 68.
    // Parity 01 reads as 'N', and stop bits 03 as 0.
    Feed(client, "FF FA 2C 65 00 00 25 80 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 03 FF F0");
    // The server chose no parity and 1.5 stop bits: shown as they are, for the caller to refuse.
    EXPECT_EQ(*client.ServerLine(), (ComPortLine{9600, 8, 'N', 0}));
}

TEST(TelnetClient, DoublesAnFfInsideASettingAndReadsItBack)
{
    TelnetClient client(true);
    // The cut at 41 characters keeps 14 bytes: the whole speed setting and the start of the next.
    // Undoubled, an FF in the speed would read as the start of a command.
    EXPECT_EQ(ToHex(client.SetLine({0x00FF00FFu, 8, 'N', 1})).substr(0, 41),
              "FF FA 2C 01 00 FF FF 00 FF FF FF F0 FF FA");
    // In FF FF FF F0 the first two bytes are one data byte and the last two the end mark; pairing
    // them differently would lose the end.
    Feed(client, "FF FA 2C 65 00 FF FF 00 FF FF FF F0|FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0");
    ASSERT_TRUE(client.ServerLine().has_value());
    EXPECT_EQ(client.ServerLine()->baud, 0x00FF00FFu);
}

struct DataCase {
    const char* name;
    const char* received; // '|' between reads
    const char* data;
};

class TelnetData : public ::testing::TestWithParam<DataCase> {};

TEST_P(TelnetData, ComesOutWithTheTelnetBytesRemoved)
{
    TelnetClient client(true);
    const Received got = Feed(client, GetParam().received);
    EXPECT_EQ(ToHex(got.data), GetParam().data);
}

// In the split case each of the two pairs straddles a read boundary, so the parser must remember a
// pending FF. FF F1 is a command without an option byte, so EB after it is data. FF FD inside an
// open subnegotiation ends it, and 07 08 come out as payload.
INSTANTIATE_TEST_SUITE_P(
    Stream, TelnetData,
    ::testing::Values(
        // The simulator's find reply as it came through ser2net.
        DataCase{"FindReplyThroughSer2net", "FF FF 03 02 00 01 50 50", "FF 03 02 00 01 50 50"},
        DataCase{"DoubledFfSplitBetweenReads", "01 03 0C 00 01 00 03 00 00 FF|FF FF|FF 00 0F",
                 "01 03 0C 00 01 00 03 00 00 FF FF 00 0F"},
        DataCase{"NegotiationInsideAReply", "01 03 FF FD 03 04 00|FF F1 EB", "01 03 04 00 EB"},
        DataCase{"NotificationInsideAReply", "01 03 04 FF FA 2C 6B 30 FF F0 00 EB", "01 03 04 00 EB"},
        DataCase{"CommandCutsASubnegotiationShort", "FF FA 2C 65 00 FF FD 00 07 08", "07 08"},
        DataCase{"DoubledFfInsideASubnegotiationIsNotData", "FF FA 2C 6A FF FF FF F0 01", "01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetData, AnFfIsDoubledOnTheWayOut)
{
    // The find request and a calibration of -0.1, as ser2net took them.
    std::vector<std::uint8_t> out;
    const auto find = Hex("FF 03 00 64 00 01 D0 0B");
    AppendTelnetData(out, find.data(), find.size());
    EXPECT_EQ(ToHex(out), "FF FF 03 00 64 00 01 D0 0B");
    // Emptied so that the next expectation covers the calibration bytes alone.
    out.clear();
    const auto calibration = Hex("00 0F FF FF 00");
    AppendTelnetData(out, calibration.data(), calibration.size());
    EXPECT_EQ(ToHex(out), "00 0F FF FF FF FF 00");
}

} // namespace
} // namespace movara
