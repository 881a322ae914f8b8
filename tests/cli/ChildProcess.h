#pragma once

// Runs programs as child processes for the tests: captures stdout, stderr and the exit status,
// and starts movara-sim, reading the pseudo-terminal path it prints first. POSIX only.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace movara::cli::test {

struct ProcessResult {
    int exitStatus = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    int timeoutMs = 60000;             // the child is killed after this long
    std::optional<uid_t> runAsUser;    // drop to this user (and its group) before exec
    std::optional<gid_t> runAsGroup;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// A movara-sim child; stopped by its PID when this goes away.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& simArgs);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& Port() const { return port; }
    pid_t Pid() const { return pid; }
    // Everything the simulator printed so far.
    std::string Output() const;

private:
    pid_t pid = -1;
    std::string outputPath;
    std::string port;
};

} // namespace movara::cli::test
