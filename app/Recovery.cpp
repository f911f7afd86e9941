#include "app/Recovery.h"

#include "app/ConsoleInput.h"
#include "app/ProgramInfo.h"
#include "base/diag_api.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int kProbeAttempts = 10;
constexpr auto kProbeInterval = std::chrono::milliseconds(250);

constexpr const char* kConnectHint =
    "Please use an USB A-B cable to connect the USB-B port of the device to an USB-A\n"
    "port on this computer. Then push the unlabeled \"Recovery\" pin-hole button and\n"
    "hold it down for at least four seconds. Then restart this utility.\n\n";

}  // namespace

Recovery::~Recovery() = default;

bool Recovery::run(int argc, const char* const* argv)
{
    diagSetVerboseFlags(0, 0xFFFFFFFFu);
    CommandLine options;
    if (std::optional<int> status = parseCommandLine(argc, argv, options)) {
        earlyExit_ = status;
        return *status == 0;
    }
    diagSetAllLevels(options.logLevel);
    diagSetConsoleLevel(options.logLevel);
    return runDialogue(options);
}

bool Recovery::runDialogue(const CommandLine& options)
{
    std::printf("Welcome to the Norvane PDU Disaster Recovery utility.\n%s %s, %s\n\n", programName,
                programVersion().c_str(), buildDate());
    std::fflush(stdout);
    if (!probeDevices(options.deviceName, options.traceLevel, false)) {
        std::fputs(kConnectHint, stdout);
        return false;
    }
    std::fputs("Supported device detected.\n\n", stdout);
    return false;
}

bool Recovery::probeDevices(const std::string& deviceName, AppletTraceLevel appletTraceLevel, bool)
{
    if (!deviceName.empty())
        return connectSamBaDevice(deviceName, appletTraceLevel);
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt)
        std::this_thread::sleep_for(kProbeInterval);
    LOG_ERROR("No connected devices found");
    return false;
}

bool Recovery::connectSamBaDevice(const std::string&, AppletTraceLevel)
{
    LOG_ERROR("Unsupported device");
    return false;
}
