#pragma once

// The commissioning commands on an open line: scan, the read-back after a write, calibrate.
// Each runs in the live command's context (Live.h), which reports failures and owns the streams.

#include "Commissioning.h"
#include "Live.h"

namespace movara::cli {

// Tries every setting of o on the port and prints each device found; exit 0 when one was,
// 3 when none, 130 or 143 when a signal stopped it.
int RunScan(LiveContext& c, const ScanOptions& o);

// After the write of `written` at address `oldAddress` on `oldLine` was acknowledged: follow
// the device to its new settings, wait settleMs, read back and compare. Prints the settings
// read back; exit 0 when they match, 5 when not, 3 when the device does not answer.
int VerifyWrite(LiveContext& c, const LineSettings& oldLine, std::uint8_t oldAddress, const DeviceSettings& written,
                int settleMs);

// A stop that came once a write was on the line: one line saying what the device may now hold,
// since the write may well have taken effect. Returns the stop's exit status.
int StoppedAfterWrite(const LiveContext& c, const DeviceSettings& written, bool acknowledged);

// Readings against the reference, the new calibration, confirmation, write, read-back and the
// readings after.
int RunCalibrate(LiveContext& c, std::uint8_t address, const CalibrateOptions& o);

} // namespace movara::cli
