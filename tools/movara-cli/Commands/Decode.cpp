// decode: received chunks through the window's reassembly, acceptance and decoding.

#include "Commands.h"

#include "ReplyAssembly.h"
#include "TextConv.h"

#include <limits>

namespace movara::cli {
namespace {

// Turns each chunk argument into bytes, feeds them in order through one ReplyAssembly and
// describes the state after each. Decode parses all the chunks with ParseChunk, then Classify
// judges the assembled frame against the expected address, and DecodeReadReply adds values for an
// accepted read reply. The assembly is shared by the whole run, so a reply split over several
// arguments can be followed as it grows, and the order of the arguments matters. The text is
// collected and written once at the end.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* KindName(ReplyKind kind)
{
    switch (kind) {
    case rkException: return "exception";
    case rkWriteAck: return "write-ack";
    case rkReadReply: return "read-reply";
    case rkNone: break;
    }
    return "none";
}

// Hex bytes with or without blanks between bytes: "01 03 04" or "010304"; "" is no bytes.
std::vector<std::uint8_t> ParseChunk(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        // A group of digits between blanks must hold whole bytes.
        std::size_t end = i;
        // Finds the end of the group and checks its digits on the way, so the conversion below
        // meets hex digits only.
        while (end < text.size() && !IsBlank(text[end])) {
            if (HexDigitValue(text[end]) < 0)
                throw UsageError("invalid chunk '" + Shown(text) + "': '"
                                 + Shown(text.substr(end, 1)) + "' is not a hex digit");
            ++end;
        }
        // Pairs never reach across a blank: "01 0304" gives three bytes, while "0 1" is refused
        // although it has two digits.
        if ((end - i) % 2 != 0)
            throw UsageError("invalid chunk '" + std::string(text)
                             + "': odd number of hex digits in '" + Shown(text.substr(i, end - i))
                             + "'");
        // The first digit is the high half: "3A" becomes 3 << 4 | 10 = 58. The even length checked
        // above keeps i + 1 inside the group.
        for (; i < end; i += 2)
            bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
    }
    return bytes;
}

PendingCommand PendingFromText(const std::string& text)
{
    if (text == "none")
        return cmNone;
    if (text == "find")
        return cmFindAddress;
    if (text == "data")
        return cmReadData;
    if (text == "settings")
        return cmReadSettings;
    throw UsageError("decode: --pending must be none, find, data or settings, not '" + Shown(text) + "'");
}

int Decode(const Invocation& inv)
{
    const ParsedArgs& parsed = inv.args;
    std::uint8_t ExpectedAddress = 0;
    PendingCommand pending = cmNone;
    // The cast keeps the low 8 bits, so 257 becomes address 1 and -1 becomes 255.
    if (const std::string* text = parsed.Find("--expect"))
        ExpectedAddress = static_cast<std::uint8_t>(ToInt(*text));
    if (const std::string* text = parsed.Find("--pending"))
        pending = PendingFromText(*text);
    // An empty argument still counts as a chunk, one of no bytes; only a missing argument is an
    // error.
    if (parsed.positionals.empty())
        throw UsageError("decode: no CHUNK given");

    // All chunks are checked before any output, so bad input leaves stdout empty.
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const std::string& text : parsed.positionals) {
        chunks.push_back(ParseChunk(text));
        // The length is passed on as 16 bits; 65536 bytes would wrap to 0.
        if (chunks.back().size() > std::numeric_limits<std::uint16_t>::max())
            throw UsageError("decode: a chunk holds at most 65535 bytes");
    }

    ReplyAssembly assembly;
    std::string out;
    for (const auto& chunk : chunks) {
        const bool valid = assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
        // Frame and length are fetched again after each chunk, as they describe the assembly at
        // that moment.
        const std::uint8_t* frame = assembly.Frame().data();
        const int length = assembly.Length();
        const ReplyKind kind = Classify(frame, length, valid, ExpectedAddress);

        Record block{
            {"frame", HexGroups(frame, static_cast<std::size_t>(length))},
            {"crc", valid ? "valid" : "invalid"},
            {"assembled", std::to_string(assembly.Gathered())},
            {"kind", KindName(kind)},
        };
        // Values only for what the window would decode: an accepted read reply.
        if (kind == rkReadReply) {
            // The pending command tells how the reply is to be read. When nothing can be decoded
            // for it, the block simply ends after its four general rows.
            if (auto decoded = DecodeReadReply(frame, length, pending)) {
                for (Field& f : DecodedFields(*decoded))
                    block.push_back(std::move(f));
            }
        }
        // The blank line goes between blocks, so there is none before the first or after the last.
        if (!out.empty())
            out += '\n';
        for (const Field& f : block) {
            // "frame:" is followed directly by the log's " %.2x" groups.
            out += f.key + ":" + (f.key == "frame" || f.value.empty() ? "" : " ") + f.value + "\n";
        }
    }
    inv.out.Write(out);
    return kExitOk;
}

} // namespace

Command DecodeCommand()
{
    Command c;
    c.name = "decode";
    c.synopsis = "[--expect ADDRESS] [--pending none|find|data|settings] CHUNK...";
    c.summary = "Feed each received chunk (hex, e.g. \"01 03 04\" or 010304) through reassembly,\n"
                "acceptance and decoding, and print one block per chunk.";
    c.options = {{"--expect", true, "ADDRESS", "the address the window expects a reply from (default 0)"},
                 {"--pending", true, "KIND", "the command awaiting a reply: none, find, data or settings"}};
    c.positionals = true;
    c.run = Decode;
    return c;
}

} // namespace movara::cli
