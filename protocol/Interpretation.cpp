/*
 * Sorts a received frame into a reply kind and reads the values of a read reply from fixed
 * offsets. Neither function keeps state: the caller supplies the CRC verdict and the pending
 * command. DecodeReadReply does not repeat Classify's checks, so a frame should be classified as a
 * read reply before it is decoded.
 */
#include "Interpretation.h"

namespace movara {
namespace {

std::uint16_t U16(const std::uint8_t* frame, int i)
{
    return static_cast<std::uint16_t>(frame[i] << 8 | frame[i + 1]);
}

std::int16_t S16(const std::uint8_t* frame, int i)
{
    // Reinterprets the 16 bits as two's complement: FF 9C is 65436 unsigned and -100 here.
    return static_cast<std::int16_t>(U16(frame, i));
}

} // namespace

ReplyKind Classify(const std::uint8_t* frame, int length, bool crcValid,
                   std::uint8_t ExpectedAddress)
{
    if (!crcValid || length < 2)
        return rkNone;
    const std::uint8_t address = frame[0];
    const std::uint8_t function = frame[1];
    if (address == ExpectedAddress && function > 0x80)
        return rkException;
    if (address == ExpectedAddress && (function == 0x10 || function == 0x06))
        return rkWriteAck;
    if ((address == 0xFF || address == ExpectedAddress) && (function == 0x03 || function == 0x2E))
        return rkReadReply;
    return rkNone;
}

std::optional<DecodedReply> DecodeReadReply(const std::uint8_t* frame, int length,
                                            PendingCommand pending)
{
    switch (pending) {
    case cmFindAddress:
        if (length >= 7)
            return FoundAddress{U16(frame, 3)};
        break;
    case cmReadData:
        if (length >= 9)
            return MeasurementReading{S16(frame, 3), U16(frame, 5)};
        break;
    case cmReadSettings:
        // Three leading bytes, six registers of two bytes and two CRC bytes: 3 + 12 + 2 = 17.
        if (length >= 17) {
            DeviceSettings s;
            s.address = U16(frame, 3);
            s.baudIndex = frame[6]; // the registers' high bytes (5 and 7) are ignored
            s.parityIndex = frame[8];
            s.temperatureCalibration = S16(frame, 9);
            s.humidityCalibration = S16(frame, 11);
            s.version = S16(frame, 13);
            return s;
        }
        break;
    case cmNone:
        break;
    }
    return std::nullopt;
}

} // namespace movara
