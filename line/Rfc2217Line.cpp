/*
 * Carries the line's bytes inside Telnet and has the server set its end to the requested settings.
 * BeforeOpen resets the negotiation and AfterConnect advances it: the opening, the settings once
 * the option is agreed, then a check of the answer. ChangeLine repeats the last two steps on an
 * open line, looping until an answer or the deadline. They share the telnet client, which Incoming
 * feeds, and asked, which the answers are compared with.
 */
#include "Rfc2217Line.h"

#include "LineVocabulary.h"


namespace movara::line {
namespace {

ComPortLine AsComPort(const LineSettings& settings)
{
    const char parity = LetterOf(settings.parity);
    return ComPortLine{static_cast<std::uint32_t>(settings.baudRate), static_cast<std::uint8_t>(settings.dataBits),
                       parity, static_cast<std::uint8_t>(settings.stopBits == StopBits::kTwo ? 2 : 1)};
}

std::string Describe(const ComPortLine& line)
{
    // Zero stands for 1.5 stop bits, so 9600, 'N', 8 and 0 print as "9600 N 8 1.5". AsComPort
    // yields only 1 or 2, so such an answer never matches.
    return std::to_string(line.baud) + " " + std::string(1, line.parity) + " " + std::to_string(line.dataBits) + " "
           + (line.stopBits == 0 ? std::string("1.5") : std::to_string(line.stopBits));
}

} // namespace

Rfc2217Line::Rfc2217Line(PortAddress address) : TcpLine(std::move(address)) {}

void Rfc2217Line::BeforeOpen()
{
    // A new connection negotiates from the start.
    telnet = TelnetClient(true);
    openingSent = false;
    lineSent = false;
}

void Rfc2217Line::Outgoing(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    AppendTelnetData(out, bytes.data(), bytes.size());
}

void Rfc2217Line::Incoming(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& reply)
{
    telnet.Accept(bytes.data(), bytes.size(), data, reply);
}

Rfc2217Line::Progress Rfc2217Line::Answered(std::string* why)
{
    if (telnet.ComPortRefused()) {
        *why = "the server refuses COM Port Control (RFC 2217); use tcp:// if it serves raw TCP";
        return Progress::kFailed;
    }
    // Pending until the client has a server line to compare; a rate of 9600 answered for 19200 is
    // a failure, not a reason to wait on.
    const auto answer = telnet.ServerLine();
    if (!answer)
        return Progress::kPending;
    if (*answer != asked) {
        *why = "the server set the line to " + Describe(*answer) + " instead of " + Describe(asked);
        return Progress::kFailed;
    }
    return Progress::kOpen;
}

// Keeps its place in openingSent and lineSent, so a call that returned kPending can be followed by
// another without sending either message twice.
Rfc2217Line::Progress Rfc2217Line::AfterConnect(const LineSettings& settings)
{
    if (!openingSent) {
        asked = AsComPort(settings);
        if (!SendRaw(telnet.Opening(), openDeadline))
            return Unsent();
        openingSent = true;
    }
    // Runs before the agreement is tested, so a consent arriving now releases the settings in this
    // same call.
    if (!Pump(early))
        return Unsent();
    early.clear();
    // The settings go once the server took the option, as RFC 2217 has it.
    if (telnet.ComPortAgreed() && !lineSent) {
        if (!SendRaw(telnet.SetLine(asked), openDeadline))
            return Unsent();
        lineSent = true;
    }
    std::string why;
    const Progress progress = Answered(&why);
    if (progress == Progress::kFailed)
        Fail(OpenError::Kind::kOther, why);
    return progress;
}

// A send of the opening that did not go: the connection's loss, or its deadline.
Rfc2217Line::Progress Rfc2217Line::Unsent()
{
    Fail(OpenError::Kind::kOther, IsLost() ? LostReason() : "timed out sending to the server");
    return Progress::kFailed;
}

std::string Rfc2217Line::WaitingFor() const
{
    if (!telnet.ComPortAgreed())
        return "the server to take COM Port Control (is it a telnet port with RFC 2217?)";
    return "the server's answer to the line settings";
}

bool Rfc2217Line::ChangeLine(const LineSettings& settings, Clock::time_point deadline, std::string* why)
{
    std::string reason;
    // Replaced before sending, so Answered() compares with the new settings.
    asked = AsComPort(settings);
    if (!IsOpen() || !SendRaw(telnet.SetLine(asked), deadline)) {
        if (why != nullptr)
            *why = IsLost() ? LostReason() : "the line is not open";
        if (IsOpen())
            MarkLost("timed out sending the line settings");
        return false;
    }
    for (;;) {
        // Data arriving during the change lands in this buffer and is dropped each round.
        std::vector<std::uint8_t> late;
        if (!Pump(late)) {
            reason = LostReason();
            break;
        }
        const Progress progress = Answered(&reason);
        if (progress == Progress::kOpen)
            return true;
        if (progress == Progress::kFailed)
            break;
        // Checked after Pump() and Answered(), so an answer just taken in counts even when the
        // deadline has passed.
        if (Clock::now() >= deadline || !WaitForInput(deadline)) {
            reason = "timed out waiting for the server's answer to the line settings";
            break;
        }
    }
    if (why != nullptr)
        *why = reason;
    // A line that could not be set is not the line the caller asks on: lost, with the reason.
    MarkLost(reason);
    return false;
}

} // namespace movara::line
