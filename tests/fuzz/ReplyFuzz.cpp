// libFuzzer target: arbitrary chunk sequences through reassembly, classification and decoding,
// and the same bytes as typed text through the conversions.
//
// Input: byte 0 is ExpectedAddress; byte 1 holds PendingCommand in bits 0-1 and, in bit 7,
// the decimal separator (set: ',', clear: '.'). Then records of a 2-byte big-endian header
// (bit 15: reset first, as a request would; bits 0-9: chunk length, cut to what is left) and
// the chunk's bytes.

#include "Crc16.h"
#include "Interpretation.h"
#include "ReplyAssembly.h"
#include "TextConv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using namespace movara;

// Feeds the same chunks to ReplyAssembly and to a plain reference model, and traps as soon as the
// two differ, which libFuzzer reports as a crash. After each chunk the frame is also held against
// rules that need no model, then classified and decoded, and the chunk's bytes go through the text
// conversions. Both assemblies keep gathered bytes from one chunk to the next, so they must be
// reset and fed in step.
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The reassembly steps written out literally, step by step, to hold the real one against.
struct LiteralAssembly {
    // Holds the latest frame, with zeros from FrameLen to the end. AssemblyBuf is never cleared:
    // its bytes from AssemblyCount on are stale and must not be read.
    FrameBuffer RxFrame{};
    int FrameLen = 0;
    FrameBuffer AssemblyBuf{};
    int AssemblyCount = 0;

    bool Accept(const std::uint8_t* chunk, std::uint16_t L)
    {
        RxFrame.fill(0);
        // Longer chunks keep their first 255 bytes. L itself stays uncut for the overflow test
        // below.
        const int n = L >= 256 ? 255 : L;
        for (int i = 0; i < n; ++i)
            RxFrame[i] = chunk[i];
        FrameLen = n;
        // A chunk of 0 or 1 bytes becomes the frame by itself and leaves the gathered bytes alone.
        if (n >= 2) {
            // A chunk that is valid by itself makes whatever was gathered before it obsolete.
            if (CrcValid(RxFrame.data(), n)) {
                AssemblyCount = 0;
            } else if (L + AssemblyCount >= 256) {
                // With 200 bytes gathered, 55 more still fit, but 56 reach 256 and drop everything
                // gathered. The frame then stays the chunk alone. Chunks of 256 bytes or more that
                // fail the checksum end here too.
                AssemblyCount = 0;
            } else {
                // With 5 bytes gathered and a chunk of 4, the chunk goes to positions 5 to 8, and
                // both the frame and the gathered count become 9. The sum is at most 255 here, so
                // neither buffer overruns.
                for (int i = 0; i < L; ++i)
                    AssemblyBuf[AssemblyCount + i] = chunk[i];
                for (int i = 0; i < AssemblyCount + L; ++i)
                    RxFrame[i] = AssemblyBuf[i];
                FrameLen = AssemblyCount + L;
                AssemblyCount = FrameLen;
            }
        }
        // Checked again because RxFrame may now hold the joined bytes rather than the chunk.
        const bool valid = CrcValid(RxFrame.data(), FrameLen);
        // The length test keeps a chunk of 0 or 1 bytes from clearing what was gathered, whatever
        // CrcValid says of so short a frame.
        if (FrameLen > 2 && valid)
            AssemblyCount = 0;
        return valid;
    }
};

int MinimumLength(PendingCommand pending)
{
    switch (pending) {
    case cmFindAddress: return 7;
    case cmReadData: return 9;
    case cmReadSettings: return 17;
    case cmNone: break;
    }
    // Beyond any frame length, so with cmNone pending the decoder must return nothing.
    return 1 << 30;
}

void CheckFrame(const ReplyAssembly& assembly, bool valid, const std::vector<std::uint8_t>& chunk,
                int gatheredBefore, std::uint8_t expected, PendingCommand pending)
{
    const int length = assembly.Length();
    const auto& frame = assembly.Frame();
    Check(length >= 0 && length <= 255);
    // No bytes of a longer earlier frame may remain behind the current one.
    for (std::size_t i = static_cast<std::size_t>(length); i < frame.size(); ++i)
        Check(frame[i] == 0);
    Check(assembly.Gathered() >= 0 && assembly.Gathered() < 256);
    Check(valid == assembly.Valid());
    Check(valid == CrcValid(frame.data(), static_cast<std::size_t>(length)));
    if (chunk.size() > 255) {
        Check(length == 255 && assembly.Gathered() == 0);
        for (int i = 0; i < length; ++i)
            Check(frame[i] == chunk[i]);
    } else {
        // The chunk is the frame, or the tail of what was gathered.
        Check(static_cast<std::size_t>(length) >= chunk.size());
        // The number of bytes gathered earlier: a frame of 9 after a chunk of 4 gives 5. It is 0
        // when the chunk is the whole frame.
        const std::size_t start = static_cast<std::size_t>(length) - chunk.size();
        for (std::size_t i = 0; i < chunk.size(); ++i)
            Check(frame[start + i] == chunk[i]);
    }
    if (chunk.size() < 2)
        Check(assembly.Gathered() == gatheredBefore && static_cast<std::size_t>(length) == chunk.size());
    if (valid && length > 2)
        Check(assembly.Gathered() == 0);
    // Bytes still gathered after such a chunk must be exactly the frame shown, since an incomplete
    // reply is handed out as it grows.
    if (assembly.Gathered() != 0 && chunk.size() >= 2)
        Check(assembly.Gathered() == length);

    const ReplyKind kind = Classify(frame.data(), length, valid, expected);
    Check(kind == rkException || kind == rkWriteAck || kind == rkReadReply || kind == rkNone);
    if (kind != rkNone)
        Check(valid);
    // A read reply may also start with 0xFF, whereas the other two kinds must carry the expected
    // address.
    if (kind == rkReadReply)
        Check(frame[0] == 0xFF || frame[0] == expected);
    if (kind == rkException || kind == rkWriteAck)
        Check(frame[0] == expected);

    const auto decoded = DecodeReadReply(frame.data(), length, pending);
    // The decoder is not told about validity, so it also runs on frames with a bad checksum, and
    // length alone must decide. For cmReadData, 8 bytes give nothing and 9 give a reading.
    Check(decoded.has_value() == (length >= MinimumLength(pending)));
    if (decoded && pending == cmReadData)
        Check(std::holds_alternative<MeasurementReading>(*decoded));
}

void CheckText(std::string_view text, char separator)
{
    // No result is compared; the conversions must merely return or throw ConversionError. Another
    // exception type would escape and end the run. The two attempts are separate so that text
    // failing as an integer is still tried as a decimal.
    try {
        const std::int32_t value = TextToInt(text);
        static_cast<void>(FormatAddress(static_cast<std::uint32_t>(value)));
    } catch (const ConversionError&) {
    }
    try {
        const std::int16_t tenths = CalibrationTenths(TextToFloat(text, separator));
        static_cast<void>(FormatTenths(tenths, separator));
        static_cast<void>(FormatVersion(tenths));
    } catch (const ConversionError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t expected = data[0];
    const auto pending = static_cast<PendingCommand>(data[1] & 0x03);
    const char separator = (data[1] & 0x80) ? ',' : '.';
    std::size_t at = 2;

    ReplyAssembly assembly;
    LiteralAssembly literal;
    Check(assembly.Gathered() == 0 && assembly.Length() == 0 && !assembly.Valid());
    // A single byte left at the end cannot form a header and is ignored.
    while (at + 2 <= size) {
        const unsigned header = static_cast<unsigned>(data[at] << 8 | data[at + 1]);
        at += 2;
        // Up to 1023, so that chunks too long for the frame buffer occur as well. The header
        // 0x8005 means a reset and then 5 bytes.
        std::size_t length = header & 0x3FF;
        if (length > size - at)
            length = size - at;
        // An exact-size copy, so that a read past the chunk is caught.
        std::vector<std::uint8_t> chunk(data + at, data + at + length);
        at += length;

        if (header & 0x8000) {
            assembly.Reset();
            // Clearing the count is enough, because the next Accept rewrites RxFrame and FrameLen.
            literal.AssemblyCount = 0;
            Check(assembly.Gathered() == 0);
        }
        // Taken after any reset and before the chunk, because CheckFrame compares against the
        // state the chunk met.
        const int gatheredBefore = assembly.Gathered();
        const bool valid = assembly.AcceptChunk(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
        CheckFrame(assembly, valid, chunk, gatheredBefore, expected, pending);
        Check(literal.Accept(chunk.data(), static_cast<std::uint16_t>(chunk.size())) == valid);
        Check(literal.FrameLen == assembly.Length() && literal.AssemblyCount == assembly.Gathered());
        // Compares the whole buffers, including the zeros behind the frame.
        Check(literal.RxFrame == assembly.Frame());
        CheckText(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), separator);
    }
    return 0;
}
