#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace movara::sim {

// What the simulated transmitter holds: measurements and calibrations in tenths, as they travel.
struct DeviceState {
    std::uint8_t address = 1;
    std::uint16_t baudIndex = 3;
    std::uint16_t parityIndex = 0;
    std::int16_t temperature = 235;
    std::uint16_t humidity = 560;
    std::int16_t temperatureCalibration = 0;
    std::int16_t humidityCalibration = 0;
    std::int16_t version = 105;
};

// A written setting the device can be made to store wrongly.
enum class Field { None, Address, Baud, Parity, TemperatureCalibration, HumidityCalibration };

// How the device misbehaves on purpose, for exercising a master.
struct Behaviour {
    bool replyOwnAddress = false;   // answer a find-address read with its own address, not FF
    bool silent = false;            // receive and act on nothing
    std::uint8_t exceptionCode = 0; // nonzero: every addressed request gets this exception
    Field storeWrong = Field::None; // acknowledge a write of it, but store another value
    bool silentAfterWrite = false;  // after a write took effect, answer nothing more
};

// How the measurements move: in tenths of their unit, drift per minute since the start and
// noise spread evenly over plus or minus `jitter` on every read.
struct Readings {
    double driftPerMinute = 0;
    double jitter = 0;
};

// One transmitter on the simulated line.
struct DeviceConfig {
    DeviceState state;
    Behaviour behaviour;
    Readings readings;
};

// The Modbus RTU slave logic of one transmitter, free of any line.
class SimDevice {
public:
    // `seed` makes the jitter repeatable.
    SimDevice(const DeviceConfig& config, std::uint32_t seed);

    // Examines one frame cut from the line by its silence and returns the reply to send, empty
    // when none is due. A write is staged, not applied: call Commit once its reply is on the line.
    std::vector<std::uint8_t> Handle(const std::uint8_t* frame, std::size_t length);

    // Applies a staged write; true when baud or parity changed, so the line must follow.
    bool Commit();

    const DeviceState& State() const { return state_; }

private:
    std::vector<std::uint8_t> Read(std::uint8_t replyAddress, const std::uint8_t* frame);
    std::vector<std::uint8_t> WriteSingle(std::uint8_t replyAddress, const std::uint8_t* frame);
    std::vector<std::uint8_t> WriteMultiple(std::uint8_t replyAddress, const std::uint8_t* frame);
    // 0 when the values may be stored, else the exception code; stages them on success.
    std::uint8_t Stage(std::uint16_t first, const std::uint8_t* values, std::uint16_t count);
    void StoreWrongly(DeviceState& next, std::uint16_t first, std::uint16_t count) const;
    std::uint16_t RegisterValue(std::uint16_t reg);
    // A measurement as the sensor reads it now, calibration not yet added.
    long Measured(long base);

    DeviceState state_;
    Behaviour behaviour_;
    Readings readings_;
    std::chrono::steady_clock::time_point start_;
    std::mt19937 random_;
    std::optional<DeviceState> pending_;
};

} // namespace movara::sim
