/*
 * Splits a received Telnet stream into plain data and the replies owed to the server, and builds
 * what the client sends unasked. Accept walks the input one byte at a time through a state machine
 * whose position is kept between calls, so a command may be cut anywhere between two reads. Option
 * requests go to Negotiate, which shares its two state tables with Opening. Finished
 * subnegotiations go to EndSubnegotiation, which fills the four answers that SetLine clears and
 * ServerLine reads.
 */
#include "Telnet.h"

namespace movara {

using namespace telnet;

namespace {

// A subnegotiation longer than any COM-PORT-OPTION answer is kept only in part.
constexpr std::size_t kLongestSubnegotiation = 64;

// A letter's index plus one is its code, and both directions of the translation rely on this
// order: 'E' sits at index 2 and travels as 3.
constexpr char kParityLetters[] = "NOEMS"; // RFC 2217 parity codes 1..5

std::uint8_t ParityCode(char parity)
{
    // The bound of 5 leaves out the string's terminating zero, which a parity of 0 would otherwise
    // match as code 6.
    for (std::uint8_t i = 0; i < 5; ++i) {
        if (kParityLetters[i] == parity)
            return static_cast<std::uint8_t>(i + 1);
    }
    return 0; // "tell me the current one": never what a caller means, so the answer shows it
}

void Command(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint8_t option)
{
    out.insert(out.end(), {kIac, command, option});
}

void Subnegotiation(std::vector<std::uint8_t>& out, std::uint8_t command,
                    const std::uint8_t* value, std::size_t count)
{
    // The framing is written bare and only the value is doubled; an undoubled 0xFF inside the
    // value would read as the start of a command.
    out.insert(out.end(), {kIac, kSb, kComPortOption, command});
    AppendTelnetData(out, value, count);
    out.insert(out.end(), {kIac, kSe});
}

} // namespace

void AppendTelnetData(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac)
            out.push_back(kIac);
    }
}

TelnetClient::TelnetClient(bool comPortControl) : comPortControl_(comPortControl) {}

bool TelnetClient::WantUs(std::uint8_t option) const
{
    return option == kBinary || option == kSuppressGoAhead
           || (option == kComPortOption && comPortControl_);
}

bool TelnetClient::WantHim(std::uint8_t option) const
{
    // COM-PORT-OPTION is absent here whatever the constructor was told, so a server that offers to
    // perform it itself with WILL is answered DONT.
    return option == kBinary || option == kSuppressGoAhead;
}

std::vector<std::uint8_t> TelnetClient::Opening()
{
    std::vector<std::uint8_t> out;
    for (const std::uint8_t option : {kComPortOption, kBinary, kSuppressGoAhead}) {
        // WantYes marks a request in flight: Negotiate then takes the server's agreement as the
        // answer to it and sends nothing back.
        if (WantUs(option) && us_[option] == No) {
            us_[option] = WantYes;
            Command(out, kWill, option);
        }
        if (WantHim(option) && him_[option] == No) {
            him_[option] = WantYes;
            Command(out, kDo, option);
        }
    }
    return out;
}

std::vector<std::uint8_t> TelnetClient::SetLine(const ComPortLine& line)
{
    baud_.reset();
    dataBits_.reset();
    parity_.reset();
    stopBits_.reset();
    std::vector<std::uint8_t> out;
    // Most significant byte first: 9600 is 0x2580 and goes out as 00 00 25 80. EndSubnegotiation
    // puts the server's answer together in the same order.
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(line.baud >> 24),
                                  static_cast<std::uint8_t>(line.baud >> 16),
                                  static_cast<std::uint8_t>(line.baud >> 8),
                                  static_cast<std::uint8_t>(line.baud)};
    Subnegotiation(out, kSetBaudrate, baud, 4);
    Subnegotiation(out, kSetDatasize, &line.dataBits, 1);
    const std::uint8_t parity = ParityCode(line.parity);
    Subnegotiation(out, kSetParity, &parity, 1);
    Subnegotiation(out, kSetStopsize, &line.stopBits, 1);
    return out;
}

std::optional<ComPortLine> TelnetClient::ServerLine() const
{
    if (!baud_ || !dataBits_ || !parity_ || !stopBits_)
        return std::nullopt;
    return ComPortLine{*baud_, *dataBits_, *parity_, *stopBits_};
}

// The option handshake of RFC 1143 without its queue: a request that changes nothing gets no
// answer, so two ends can never echo each other for ever.
void TelnetClient::Negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply)
{
    // DO and DONT concern options on this side, WILL and WONT those on the server's; each
    // direction has its own state, so BINARY can be on one way and off the other.
    const bool toUs = command == kDo || command == kDont;
    const bool enable = command == kDo || command == kWill;
    OptionState& state = toUs ? us_[option] : him_[option];
    const bool wanted = toUs ? WantUs(option) : WantHim(option);
    const std::uint8_t agree = toUs ? kWill : kDo;
    const std::uint8_t refuse = toUs ? kWont : kDont;

    if (enable) {
        if (state == WantYes) {
            state = Yes;
        } else if (state == No) {
            if (wanted) {
                state = Yes;
                Command(reply, agree, option);
            } else {
                Command(reply, refuse, option);
            }
        }
    } else {
        // Only switching off an agreed option needs confirming. From WantYes the refusal is itself
        // the answer to our request, and from No nothing changes.
        if (state == Yes)
            Command(reply, refuse, option);
        // Must run before the state is overwritten below: a DONT counts as a refusal only when the
        // option had been requested or agreed.
        if (toUs && option == kComPortOption && state != No)
            comPortRefused_ = true;
        state = No;
    }
}

void TelnetClient::EndSubnegotiation()
{
    state_ = Data;
    if (sub_.size() < 2 || sub_[0] != kComPortOption)
        return;
    const std::uint8_t* value = sub_.data() + 2;
    const std::size_t count = sub_.size() - 2;
    switch (sub_[1]) {
    case kServerOffset + kSetBaudrate:
        // An answer of any other length is ignored and leaves the setting empty, so ServerLine
        // keeps returning nothing.
        if (count == 4)
            baud_ = static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16
                    | static_cast<std::uint32_t>(value[2]) << 8 | value[3];
        break;
    case kServerOffset + kSetDatasize:
        if (count == 1)
            dataBits_ = value[0];
        break;
    case kServerOffset + kSetParity:
        // An unknown code still counts as an answer, but is stored as '?', so it compares unequal
        // to a line asked for with one of the five letters.
        if (count == 1)
            parity_ = value[0] >= 1 && value[0] <= 5 ? kParityLetters[value[0] - 1] : '?';
        break;
    case kServerOffset + kSetStopsize:
        if (count == 1)
            stopBits_ = value[0] == 1 || value[0] == 2 ? value[0] : 0;
        break;
    default:
        break; // line and modem state notifications, signature: nothing we act on
    }
}

void TelnetClient::AfterIac(std::uint8_t byte, std::vector<std::uint8_t>& data)
{
    switch (byte) {
    case kIac:
        data.push_back(kIac);
        state_ = Data;
        break;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        // Kept in a member because the option byte may only arrive with the next call of Accept.
        command_ = byte;
        state_ = Option;
        break;
    case kSb:
        sub_.clear();
        state_ = Sub;
        break;
    default:
        state_ = Data; // NOP, GA, DM, a stray SE and the like carry nothing for a binary line
        break;
    }
}

void TelnetClient::Accept(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                          std::vector<std::uint8_t>& reply)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (state_) {
        case Data:
            if (byte == kIac)
                state_ = Iac;
            else
                data.push_back(byte);
            break;
        case Iac:
            AfterIac(byte, data);
            break;
        case Option:
            Negotiate(command_, byte, reply);
            state_ = Data;
            break;
        case Sub:
            // Past the limit bytes are dropped but the scan goes on, so the closing IAC SE is
            // still found and the stream stays in step.
            if (byte == kIac)
                state_ = SubIac;
            else if (sub_.size() < kLongestSubnegotiation)
                sub_.push_back(byte);
            break;
        case SubIac:
            if (byte == kIac) {
                if (sub_.size() < kLongestSubnegotiation)
                    sub_.push_back(kIac);
                state_ = Sub;
            } else if (byte == kSe) {
                EndSubnegotiation();
            } else {
                // A command inside a subnegotiation ends it unfinished; the command stands.
                state_ = Data;
                AfterIac(byte, data);
            }
            break;
        }
    }
}

} // namespace movara
