/*
 * Builds Modbus RTU requests in the caller's buffer and returns the frame's length, checksum
 * included. The read builders share BuildRead, while BuildWriteSettings lays out its own frame.
 * AppendCrc must come last, because the checksum covers the bytes already set.
 */
#include "Frames.h"

#include "Crc16.h"

namespace movara {
namespace {

// High byte first; only the low 16 bits of the value are kept.
void PutU16(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::size_t BuildRead(FrameBuffer& TxFrame, std::uint8_t address, std::uint16_t first,
                      std::uint16_t count)
{
    TxFrame[0] = address;
    TxFrame[1] = 0x03;
    PutU16(&TxFrame[2], first);
    PutU16(&TxFrame[4], count);
    AppendCrc(TxFrame.data(), 6);
    return 8;
}

} // namespace

// Writes at frame[count] and frame[count + 1], so the buffer needs two bytes beyond count.
void AppendCrc(std::uint8_t* frame, std::size_t count)
{
    PutU16(frame + count, Crc16(frame, count));
}

std::size_t BuildFindAddress(FrameBuffer& TxFrame)
{
    return BuildRead(TxFrame, kFindAddressTarget, kRegAddress, 1);
}

std::size_t BuildReadData(FrameBuffer& TxFrame, std::uint8_t address)
{
    return BuildRead(TxFrame, address, kRegTemperature, 2);
}

std::size_t BuildReadSettings(FrameBuffer& TxFrame, std::uint8_t address)
{
    return BuildRead(TxFrame, address, kRegAddress, 6);
}

std::size_t BuildWriteSettings(FrameBuffer& TxFrame, std::uint8_t address,
                               const DeviceSettings& settings)
{
    TxFrame[0] = address;
    TxFrame[1] = 0x10;
    PutU16(&TxFrame[2], kRegAddress);
    PutU16(&TxFrame[4], 5);
    // Five registers of two bytes: the data fills 7 to 16 and the checksum 17 and 18.
    TxFrame[6] = 10;
    PutU16(&TxFrame[7], static_cast<std::uint32_t>(settings.address));
    PutU16(&TxFrame[9], static_cast<std::uint32_t>(settings.baudIndex));
    PutU16(&TxFrame[11], static_cast<std::uint32_t>(settings.parityIndex));
    // A negative calibration goes out as two's complement: -5 becomes FF FB.
    PutU16(&TxFrame[13], static_cast<std::uint16_t>(settings.temperatureCalibration));
    PutU16(&TxFrame[15], static_cast<std::uint16_t>(settings.humidityCalibration));
    AppendCrc(TxFrame.data(), 17);
    return 19;
}

} // namespace movara
