#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace movara {

// TxFrame, RxFrame and AssemblyBuf are all buffers of this size.
constexpr std::size_t kFrameBufferSize = 256;
using FrameBuffer = std::array<std::uint8_t, kFrameBufferSize>;

// Register map of the transmitter as the tool uses it.
constexpr std::uint16_t kRegTemperature = 0x0000;
constexpr std::uint16_t kRegHumidity = 0x0001;
constexpr std::uint16_t kRegAddress = 0x0064;
constexpr std::uint16_t kRegBaudIndex = 0x0065;
constexpr std::uint16_t kRegParityIndex = 0x0066;
constexpr std::uint16_t kRegTemperatureCalibration = 0x0067;
constexpr std::uint16_t kRegHumidityCalibration = 0x0068;
constexpr std::uint16_t kRegVersion = 0x0069;

constexpr std::uint8_t kFindAddressTarget = 0xFF;

// The lists travel by index: an entry's index is what the device stores.
constexpr std::array<const char*, 5> kBaudList{"1200", "2400", "4800", "9600", "19200"};
constexpr std::array<const char*, 3> kParityList{"N 8 1", "O 8 1", "E 8 1"};

// The content of a write, and the decoded form of a settings reply. Calibrations are held in
// tenths, as they travel; the text conversion does the scaling.
struct DeviceSettings {
    std::int32_t address = 0;     // sent as its low 16 bits
    std::int32_t baudIndex = 0;   // -1 when no list entry is selected: sent as FF FF
    std::int32_t parityIndex = 0; // likewise
    std::int16_t temperatureCalibration = 0;
    std::int16_t humidityCalibration = 0;
    std::int16_t version = 0; // read only; never written
    bool operator==(const DeviceSettings&) const = default;
};

// Builders write into the caller's TxFrame, overwriting only the bytes they use, and return
// the frame's length (8, or 19 for the write). The CRC is appended in wire order.
std::size_t BuildFindAddress(FrameBuffer& TxFrame);
std::size_t BuildReadData(FrameBuffer& TxFrame, std::uint8_t address);
std::size_t BuildReadSettings(FrameBuffer& TxFrame, std::uint8_t address);
std::size_t BuildWriteSettings(FrameBuffer& TxFrame, std::uint8_t address,
                               const DeviceSettings& settings);

// Stores Crc16 over the first `count` bytes at positions count and count + 1.
void AppendCrc(std::uint8_t* frame, std::size_t count);

} // namespace movara
