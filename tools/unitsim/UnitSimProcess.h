// Runs miramend-unitsim as a child process for tests and benchmarks: starts
// it with a path file, waits for the slave path, and stops it again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class UnitSimProcess {
public:
    UnitSimProcess() = default;
    ~UnitSimProcess();
    UnitSimProcess(const UnitSimProcess&) = delete;
    UnitSimProcess& operator=(const UnitSimProcess&) = delete;

    // The built executable: $MIRAMEND_BUILD_DIR/tools/unitsim/miramend-unitsim.
    static std::string defaultExecutable();

    // Starts the simulator with args and waits until its pseudo-terminal is
    // ready. Its standard output goes to /dev/null, standard error stays.
    bool start(const std::vector<std::string>& args, std::string& error,
               std::chrono::milliseconds readyTimeout = std::chrono::seconds(10),
               const std::string& executable = defaultExecutable());
    const std::string& slavePath() const { return slavePath_; }
    int pid() const { return pid_; }

    // True when the process has ended within timeout; status gets its exit status.
    bool waitForExit(std::chrono::milliseconds timeout, int& status);
    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop();

private:
    int pid_ = -1;
    std::string slavePath_;
    std::string pathFile_;
};
