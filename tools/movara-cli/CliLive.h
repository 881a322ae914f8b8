#pragma once

// The live commands of movara-cli (find, read, settings, write, monitor) on Qt Core and the
// serial link.

#include <string>
#include <string_view>
#include <vector>

namespace movara::cli {

bool IsLiveCommand(std::string_view command);

// Runs one live command; args[0] is the command. Returns the exit status.
int RunLive(int argc, char** argv, const std::vector<std::string>& args);

} // namespace movara::cli
