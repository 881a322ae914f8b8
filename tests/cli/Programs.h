#pragma once

// Command lines of the programs under test, whose paths the build hands to each test target.

#include <string>
#include <vector>

namespace movara::cli::test {

inline std::vector<std::string> Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), MOVARA_CLI_PATH);
    return args;
}

inline std::vector<std::string> Sim(std::vector<std::string> args = {})
{
    args.insert(args.begin(), MOVARA_SIM_PATH);
    return args;
}

} // namespace movara::cli::test
