#pragma once

#include "Frames.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace movara {

enum PendingCommand { cmNone = 0, cmFindAddress = 1, cmReadData = 2, cmReadSettings = 3 };

enum ReplyKind { rkException, rkWriteAck, rkReadReply, rkNone };

// Values in tenths, as the device sends them.
struct MeasurementReading {
    std::int16_t temperature = 0; // signed
    std::uint16_t humidity = 0;   // unsigned
    bool operator==(const MeasurementReading&) const = default;
};

struct FoundAddress {
    std::uint16_t address = 0;
    bool operator==(const FoundAddress&) const = default;
};

using DecodedReply = std::variant<FoundAddress, MeasurementReading, DeviceSettings>;

// The first test that holds decides: exception, write acknowledgement, read reply, none.
// A read reply may come from FF whatever is expected; the other two only from ExpectedAddress.
ReplyKind Classify(const std::uint8_t* frame, int length, bool crcValid,
                   std::uint8_t ExpectedAddress);

// The values the pending read asked for, at fixed offsets (the byte count is not examined),
// or nothing when nothing is pending or the frame is too short for the command.
std::optional<DecodedReply> DecodeReadReply(const std::uint8_t* frame, int length,
                                            PendingCommand pending);

} // namespace movara
