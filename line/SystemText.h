#pragma once

// The system's own words for an error code: Windows' message table (GetLastError(),
// WSAGetLastError()), without the line end it carries.

#include <string>

namespace movara::line {

#ifdef _WIN32
std::string SystemText(unsigned long error);
#endif

} // namespace movara::line
