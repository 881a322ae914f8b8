#pragma once

// The files the options name (--devices, --mqtt-password-file, --mqtt-cafile), read before
// anything is sent.

#include <cstddef>
#include <string>

namespace movara::cli::publish {

// The first maxBytes + 1 bytes of the regular file at path, so that a longer file shows as
// longer. Anything else is refused: a directory reads as nothing, a FIFO without a writer blocks
// the open for good (with the stop signals already taken from their default action), and a
// device such as /dev/zero never ends. Throws UsageError "cannot read OPTION PATH: REASON".
std::string ReadOptionFile(const std::string& option, const std::string& path, std::size_t maxBytes);

} // namespace movara::cli::publish
