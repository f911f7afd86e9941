// One recovery run: options, the dialogue with the operator, the unit and
// the plan of flash operations.
#pragma once

#include "app/CommandLine.h"

#include <optional>
#include <string>

class Recovery {
public:
    Recovery() = default;
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;
    ~Recovery();

    // True when the recovery (or the configuration erase) completed.
    bool run(int argc, const char* const* argv);

    // Set when run ended on the command line (help or an option error): the
    // process ends with this status and without the final prompt.
    std::optional<int> earlyExitStatus() const { return earlyExit_; }

    bool probeDevices(const std::string& deviceName, AppletTraceLevel appletTraceLevel, bool forceSecureBoot);
    bool connectSamBaDevice(const std::string& portName, AppletTraceLevel appletTraceLevel);

private:
    bool runDialogue(const CommandLine& options);

    std::optional<int> earlyExit_;
};
