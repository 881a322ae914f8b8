/*
 * Simulates one Modbus RTU transmitter: a request frame goes in, a reply frame or nothing comes
 * out. Handle filters the frame, picks the reply address and passes the work to the read or write
 * methods. A write is checked and staged in pending_, and only Commit copies it to state_, so the
 * acknowledgement still goes out under the old address and line settings. The caller therefore
 * sends the reply first and commits before the next Handle, which discards a write still staged.
 * The configured behaviour can silence the device, force an exception or make it store a wrong
 * value.
 */
#include "SimDevice.h"

#include "Frames.h"
#include "LineVocabulary.h"
#include "ReplyAssembly.h"

#include <algorithm>
#include <cmath>

namespace movara::sim {
namespace {

constexpr std::uint8_t kBroadcast = 0x00;
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalAddress = 0x02;
constexpr std::uint8_t kIllegalValue = 0x03;

// The longest frame Modbus RTU allows.
constexpr std::size_t kMaxFrame = 256;

// Register values travel high byte first: 0x01 0x2C is 300.
std::uint16_t U16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PushU16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Takes the frame without its checksum and makes room for the two bytes AppendCrc fills in.
std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame)
{
    const std::size_t count = frame.size();
    frame.resize(count + 2);
    AppendCrc(frame.data(), count);
    return frame;
}

// The exception bit marks the refusal: function 0x03 is answered as 0x83.
std::vector<std::uint8_t> Exception(std::uint8_t replyAddress, std::uint8_t function,
                                    std::uint8_t code)
{
    return WithCrc({replyAddress, static_cast<std::uint8_t>(function | 0x80), code});
}

// Two blocks exist: everything up to kRegHumidity, and kRegAddress through kRegVersion. Reads and
// writes touching any other register are refused with "illegal address".
bool Known(std::uint16_t reg)
{
    return reg <= kRegHumidity || (reg >= kRegAddress && reg <= kRegVersion);
}

bool Writable(std::uint16_t reg)
{
    return reg >= kRegAddress && reg <= kRegHumidityCalibration;
}

// A write's register range: unknown registers first, then the read-only ones, the version
// being a value the device refuses rather than an address it lacks.
std::uint8_t CheckWriteRange(std::uint16_t first, std::uint16_t count)
{
    bool version = false;
    bool readOnly = false;
    // Counted in 32 bits because the end may pass 0xFFFF: first 0xFFFF and count 2 end at 0x10001,
    // which 16 bits would wrap to 1.
    for (std::uint32_t reg = first; reg < std::uint32_t{first} + count; ++reg) {
        if (reg > 0xFFFF || !Known(static_cast<std::uint16_t>(reg)))
            return kIllegalAddress;
        if (reg == kRegVersion)
            version = true;
        else if (!Writable(static_cast<std::uint16_t>(reg)))
            readOnly = true;
    }
    if (version)
        return kIllegalValue;
    return readOnly ? kIllegalAddress : 0;
}

// The functions this device knows have requests of a fixed shape; an unknown one (without the
// exception bit) is a request we refuse with "illegal function".
bool IsRequestShaped(const std::uint8_t* frame, std::size_t length)
{
    // Relies on Handle having refused frames shorter than four bytes.
    const std::uint8_t function = frame[1];
    if (function & 0x80)
        return false;
    switch (function) {
    case 0x03:
    case 0x06:
        // Address, function, two 16-bit fields and the checksum make 8 bytes.
        return length == 8;
    case 0x10:
        // Seven bytes precede the data and two of checksum follow, so two registers (byte count 4)
        // make 13 bytes. The minimum is tested first so that frame[6] lies inside the frame.
        return length >= 9 && length == 9u + frame[6];
    default:
        return true;
    }
}

} // namespace

// start_ is the moment from which the drift of the readings is counted.
SimDevice::SimDevice(const DeviceConfig& config, std::uint32_t seed)
    : state_(config.state),
      behaviour_(config.behaviour),
      readings_(config.readings),
      start_(std::chrono::steady_clock::now()),
      random_(seed)
{
}

std::vector<std::uint8_t> SimDevice::Handle(const std::uint8_t* frame, std::size_t length)
{
    // Done before any filtering, so even a frame for another slave drops a write that was not
    // committed.
    pending_.reset();
    if (length < 4 || length > kMaxFrame || !CrcValid(frame, length) || behaviour_.silent)
        return {};
    const std::uint8_t target = frame[0];
    if (target != state_.address && target != kFindAddressTarget && target != kBroadcast)
        return {};
    const std::uint8_t function = frame[1];
    // A slave answers requests only: a frame with the exception bit, or of a length no request
    // of its function has, is another slave's reply, and answering it would start a ping-pong.
    if (!IsRequestShaped(frame, length))
        return {};
    const bool broadcast = target == kBroadcast;
    // A find request is answered from the find address itself, unless the device is configured to
    // reply from its own.
    const std::uint8_t replyAddress =
        target == kFindAddressTarget && !behaviour_.replyOwnAddress ? kFindAddressTarget
                                                                    : state_.address;
    std::vector<std::uint8_t> reply;
    // A forced exception bypasses the write methods, so nothing is staged and a following Commit
    // changes nothing.
    if (behaviour_.exceptionCode != 0) {
        reply = Exception(replyAddress, function, behaviour_.exceptionCode);
    } else {
        switch (function) {
        case 0x03:
            // A broadcast read has no one to answer it.
            if (!broadcast)
                reply = Read(replyAddress, frame);
            break;
        case 0x06:
            reply = WriteSingle(replyAddress, frame);
            break;
        case 0x10:
            reply = WriteMultiple(replyAddress, frame);
            break;
        default:
            reply = Exception(replyAddress, function, kIllegalFunction);
            break;
        }
    }
    // Only the reply is suppressed: a broadcast write has been staged by now, and Commit will
    // apply it.
    if (broadcast)
        return {};
    return reply;
}

// Applies the staged write, if there is one. Returns true only when the rate or parity changed, as
// the line must then follow; a new address or calibration alone gives false.
bool SimDevice::Commit()
{
    if (!pending_)
        return false;
    const bool lineChanged = pending_->baudIndex != state_.baudIndex ||
                             pending_->parityIndex != state_.parityIndex;
    state_ = *pending_;
    pending_.reset();
    // Starting the silence here lets the write's own acknowledgement out first.
    if (behaviour_.silentAfterWrite)
        behaviour_.silent = true;
    return lineChanged;
}

std::vector<std::uint8_t> SimDevice::Read(std::uint8_t replyAddress, const std::uint8_t* frame)
{
    const std::uint16_t first = U16(frame + 2);
    const std::uint16_t count = U16(frame + 4);
    // 125 registers are 250 data bytes, which fit the one-byte count and, with 5 bytes of framing,
    // make a 255-byte frame.
    if (count < 1 || count > 125)
        return Exception(replyAddress, 0x03, kIllegalValue);
    // The whole range is checked before any value is read, so a refusal never follows a partly
    // built reply.
    for (std::uint32_t reg = first; reg < std::uint32_t{first} + count; ++reg) {
        if (reg > 0xFFFF || !Known(static_cast<std::uint16_t>(reg)))
            return Exception(replyAddress, 0x03, kIllegalAddress);
    }
    std::vector<std::uint8_t> reply{replyAddress, 0x03, static_cast<std::uint8_t>(count * 2)};
    for (std::uint16_t i = 0; i < count; ++i)
        PushU16(reply, RegisterValue(static_cast<std::uint16_t>(first + i)));
    return WithCrc(std::move(reply));
}

std::vector<std::uint8_t> SimDevice::WriteSingle(std::uint8_t replyAddress, const std::uint8_t* frame)
{
    const std::uint16_t reg = U16(frame + 2);
    // Zero means no objection; the register is judged before its value.
    if (const std::uint8_t code = CheckWriteRange(reg, 1))
        return Exception(replyAddress, 0x06, code);
    if (const std::uint8_t code = Stage(reg, frame + 4, 1))
        return Exception(replyAddress, 0x06, code);
    // The acknowledgement echoes the request's register and value, not what was staged, so a
    // wrongly stored value shows only when read back.
    return WithCrc({replyAddress, 0x06, frame[2], frame[3], frame[4], frame[5]});
}

std::vector<std::uint8_t> SimDevice::WriteMultiple(std::uint8_t replyAddress, const std::uint8_t* frame)
{
    const std::uint16_t first = U16(frame + 2);
    const std::uint16_t count = U16(frame + 4);
    const std::uint8_t byteCount = frame[6];
    // IsRequestShaped has matched the frame length to byteCount; matching byteCount to count as
    // well keeps Stage from reading past the data. 123 registers make 7 + 246 + 2 = 255 bytes.
    if (count < 1 || count > 123 || byteCount != count * 2)
        return Exception(replyAddress, 0x10, kIllegalValue);
    if (const std::uint8_t code = CheckWriteRange(first, count))
        return Exception(replyAddress, 0x10, code);
    if (const std::uint8_t code = Stage(first, frame + 7, count))
        return Exception(replyAddress, 0x10, code);
    return WithCrc({replyAddress, 0x10, frame[2], frame[3], frame[4], frame[5]});
}

// Checks the values one by one on a copy of the state and stages that copy only when all are
// accepted. Returns 0, or the exception code of the first refusal.
std::uint8_t SimDevice::Stage(std::uint16_t first, const std::uint8_t* values, std::uint16_t count)
{
    // All or nothing: one refused value leaves every register as it was.
    DeviceState next = state_;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint16_t value = U16(values + 2 * i);
        switch (first + i) {
        case kRegAddress:
            // 0 is the broadcast and 248 upward are reserved or the find-address target.
            if (!IsAllowed(value, Allowed::Devices))
                return kIllegalValue;
            next.address = static_cast<std::uint8_t>(value);
            break;
        case kRegBaudIndex:
            // The value is an index into the list, not a rate, so it must stay below the list's
            // size.
            if (value >= kBaudList.size())
                return kIllegalValue;
            next.baudIndex = value;
            break;
        case kRegParityIndex:
            if (value >= kParityList.size())
                return kIllegalValue;
            next.parityIndex = value;
            break;
        case kRegTemperatureCalibration:
            // The register carries two's complement: 0xFFFB is stored as -5.
            next.temperatureCalibration = static_cast<std::int16_t>(value);
            break;
        case kRegHumidityCalibration:
            next.humidityCalibration = static_cast<std::int16_t>(value);
            break;
        default:
            return kIllegalAddress;
        }
    }
    // Runs after every check, so the fault never turns an accepted write into a refused one.
    StoreWrongly(next, first, count);
    pending_ = next;
    return 0;
}

// The fault a verifying master must catch: the write is acknowledged as sent, another value
// is kept (the next address, rate or parity; a calibration 0.5 lower).
void SimDevice::StoreWrongly(DeviceState& next, std::uint16_t first, std::uint16_t count) const
{
    // The fault applies only to a register this write includes; a write of other registers is kept
    // as sent.
    const auto covered = [first, count](std::uint16_t reg) { return reg >= first && reg - first < count; };
    switch (behaviour_.storeWrong) {
    case Field::None:
        break;
    case Field::Address:
        // The result stays within 1 to kLastDeviceAddress: 5 becomes 6, and the last address
        // becomes 1.
        if (covered(kRegAddress))
            next.address = static_cast<std::uint8_t>(next.address % kLastDeviceAddress + 1);
        break;
    case Field::Baud:
        // The last index wraps to 0, so the wrong value is still a valid index.
        if (covered(kRegBaudIndex))
            next.baudIndex = static_cast<std::uint16_t>((next.baudIndex + 1) % kBaudList.size());
        break;
    case Field::Parity:
        if (covered(kRegParityIndex))
            next.parityIndex = static_cast<std::uint16_t>((next.parityIndex + 1) % kParityList.size());
        break;
    case Field::TemperatureCalibration:
        if (covered(kRegTemperatureCalibration))
            next.temperatureCalibration = static_cast<std::int16_t>(next.temperatureCalibration - 5);
        break;
    case Field::HumidityCalibration:
        if (covered(kRegHumidityCalibration))
            next.humidityCalibration = static_cast<std::int16_t>(next.humidityCalibration - 5);
        break;
    }
}

// Adds the drift since start-up and fresh noise to the configured reading. A base of 250 with a
// drift of 2 per minute gives 253 after 90 seconds. Each call draws its own noise, so two reads in
// a row may differ.
long SimDevice::Measured(long base)
{
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() / 60;
    double value = base + readings_.driftPerMinute * minutes;
    // Without jitter nothing is drawn; a negative one would give the distribution reversed bounds.
    if (readings_.jitter > 0)
        value += std::uniform_real_distribution<double>(-readings_.jitter, readings_.jitter)(random_);
    return std::lround(value);
}

std::uint16_t SimDevice::RegisterValue(std::uint16_t reg)
{
    switch (reg) {
    // A reading of 32760 with a calibration of 10 is reported as 32767. A negative result goes out
    // in two's complement, -5 as 0xFFFB.
    case kRegTemperature: {
        // Calibration moves the reported value; it saturates rather than wrapping around.
        const long shown = std::clamp(Measured(state_.temperature) + state_.temperatureCalibration,
                                      -32768L, 32767L);
        return static_cast<std::uint16_t>(shown);
    }
    case kRegHumidity:
        // Humidity is unsigned, so the floor is 0: a reading of 3 with a calibration of -5 shows
        // 0.
        return static_cast<std::uint16_t>(
            std::clamp(Measured(state_.humidity) + state_.humidityCalibration, 0L, 65535L));
    case kRegAddress:
        return state_.address;
    case kRegBaudIndex:
        return state_.baudIndex;
    case kRegParityIndex:
        return state_.parityIndex;
    case kRegTemperatureCalibration:
        return static_cast<std::uint16_t>(state_.temperatureCalibration);
    case kRegHumidityCalibration:
        return static_cast<std::uint16_t>(state_.humidityCalibration);
    case kRegVersion:
        return static_cast<std::uint16_t>(state_.version);
    // Read refuses unknown registers beforehand, so this can only serve a known one that has no
    // case above.
    default:
        return 0;
    }
}

} // namespace movara::sim
