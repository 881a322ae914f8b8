#pragma once

// A program started with stdin, stdout or stderr closed hands those numbers to the next files it
// opens: the port, its lock file, the event loop's descriptors. Its output, its messages and the
// -v traffic log would then be written there, onto the line. Holding them first keeps them apart.

namespace movara::line {

// What a program says, after its name, when it cannot hold them.
inline constexpr const char* kStandardStreamsUnheld =
    "cannot open /dev/null to stand in for a closed stdin, stdout or stderr";

#ifdef _WIN32
// The port is a handle, never one of the C library's numbers.
inline bool HoldStandardStreams() { return true; }
#else
// Each of 0, 1 and 2 that is closed is held by /dev/null opened for reading only, so a write to
// it still fails (EBADF) and is reported as output that could not be written. False when
// /dev/null cannot be opened.
bool HoldStandardStreams();
#endif

} // namespace movara::line
