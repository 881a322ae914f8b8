// libFuzzer target: a Telnet server's byte stream in arbitrary pieces through TelnetClient.
//
// Input: byte 0 holds the client's kind (bit 0: with COM Port Control; bit 1: send the opening
// first; bit 2: set the line first). Then records of one length byte (bits 0-5, cut to what is
// left) and the piece's bytes. A second client takes the same stream byte by byte: however the
// stream is cut, the same data, answers and line must come out. Every answer is a whole option
// command, never more data than arrived comes out, and data sent through AppendTelnetData
// comes back unchanged.

#include "Telnet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace movara;
using namespace movara::telnet;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Answers are only ever WILL, WONT, DO or DONT for one option, three bytes each.
void CheckAnswers(const std::vector<std::uint8_t>& reply)
{
    Check(reply.size() % 3 == 0);
    for (std::size_t i = 0; i < reply.size(); i += 3)
        Check(reply[i] == kIac && reply[i + 1] >= kWill && reply[i + 1] <= kDont);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool comPort = data[0] & 1;
    TelnetClient cut(comPort);
    TelnetClient byteWise(comPort);
    if (data[0] & 2)
        Check(cut.Opening() == byteWise.Opening());
    if (data[0] & 4)
        Check(cut.SetLine({19200, 8, 'O', 1}) == byteWise.SetLine({19200, 8, 'O', 1}));

    std::vector<std::uint8_t> dataCut, replyCut, dataByteWise, replyByteWise;
    std::size_t received = 0;
    std::size_t at = 1;
    while (at < size) {
        std::size_t length = data[at++] & 0x3F;
        if (length > size - at)
            length = size - at;
        cut.Accept(data + at, length, dataCut, replyCut);
        for (std::size_t i = 0; i < length; ++i)
            byteWise.Accept(data + at + i, 1, dataByteWise, replyByteWise);
        received += length;
        at += length;

        Check(dataCut == dataByteWise && replyCut == replyByteWise);
        Check(cut.ServerLine() == byteWise.ServerLine());
        Check(cut.ComPortAgreed() == byteWise.ComPortAgreed() && cut.ComPortRefused() == byteWise.ComPortRefused());
        Check(dataCut.size() <= received);
        CheckAnswers(replyCut);
        Check(!(cut.ComPortAgreed() && !comPort));
    }

    // The same bytes as data, escaped and read back by a fresh client, are the data again.
    TelnetClient echo(comPort);
    std::vector<std::uint8_t> escaped, back, reply;
    AppendTelnetData(escaped, data, size);
    echo.Accept(escaped.data(), escaped.size(), back, reply);
    Check(reply.empty() && back.size() == size);
    for (std::size_t i = 0; i < size; ++i)
        Check(back[i] == data[i]);
    return 0;
}
