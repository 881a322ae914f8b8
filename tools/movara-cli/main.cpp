#include "CliCore.h"

#ifdef MOVARA_CLI_LIVE
#include "CliLive.h"
#endif

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Write(std::FILE* stream, const std::string& text)
{
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace movara::cli;
    const std::vector<std::string> args(argv + 1, argv + argc);
#ifdef MOVARA_CLI_LIVE
    constexpr bool live = true;
#else
    constexpr bool live = false;
#endif

    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        Write(stdout, UsageText(live));
        return kExitOk;
    }
    if (args.empty()) {
        Write(stderr, "movara-cli: missing command (see movara-cli --help)\n");
        return kExitUsage;
    }
    if (IsOfflineCommand(args[0])) {
        std::string out, err;
        const int status = RunOffline(args, out, err);
        Write(stdout, out);
        Write(stderr, err);
        return status;
    }
#ifdef MOVARA_CLI_LIVE
    if (IsLiveCommand(args[0]))
        return RunLive(argc, argv, args);
#endif
    Write(stderr, ErrorLine("unknown command '" + args[0] + "' (see movara-cli --help)"));
    return kExitUsage;
}
