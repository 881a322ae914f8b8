#pragma once

// The commissioning commands on an open line: scan, the read-back after a write, calibrate.
// Each takes what it needs and writes its results through the two sinks, so the dispatch that
// sets up the application, the session and the stop signals stays in one place.

#include "Commissioning.h"
#include "Session.h"

#include <functional>
#include <string>

namespace movara::cli {

struct LiveContext;

struct CommissionIo {
    Session& session;
    std::function<void(const std::string&)> out; // results, whole lines
    std::function<void(const std::string&)> err; // errors and the progress line, whole lines
    bool json = false;
    bool progress = false; // stderr is a terminal: one progress line, updated in place
};

// The sinks of a live command: its stdout and stderr; the progress line when stderr is a
// terminal and carries no traffic log.
CommissionIo IoFor(LiveContext& c);

// Tries every setting of o on the port and prints each device found; exit 0 when one was,
// 3 when none, 130 or 143 when a signal stopped it.
int RunScan(CommissionIo& io, const QString& port, const ScanOptions& o);

// After the write of `written` at address `oldAddress` on `oldLine` was acknowledged: follow
// the device to its new settings, wait settleMs, read back and compare. Prints the settings
// read back; exit 0 when they match, 5 when not, 3 when the device does not answer.
int VerifyWrite(CommissionIo& io, const LineSettings& oldLine, std::uint8_t oldAddress,
                const DeviceSettings& written, int settleMs, const Wait& wait);

// Whether `written` names settings the line can follow (address 1..247, indexes in the lists).
// Throws UsageError otherwise.
void CheckFollowable(const DeviceSettings& written);

// Readings against the reference, the new calibration, confirmation, write, read-back and the
// readings after.
int RunCalibrate(CommissionIo& io, const LineSettings& line, std::uint8_t address, const CalibrateOptions& o,
                 const Wait& wait);

// Waits ms on the line; when a stop or the loss of the port ends it early, reports the loss and
// returns the exit status (130 or 143 for a stop, 3 for a loss), else -1.
int PauseOrStatus(CommissionIo& io, int ms);

// The exit status of a stop: 130 for SIGINT, 143 for SIGTERM.
int StoppedStatus(const Session& session);

TParity ParityOf(int parityIndex);

} // namespace movara::cli
