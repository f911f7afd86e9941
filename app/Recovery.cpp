#include "app/Recovery.h"

#include "app/BackupStep.h"
#include "app/ConsoleInput.h"
#include "app/ConsoleReader.h"
#include "app/CtrlCWatch.h"
#include "app/FirmwareLoader.h"
#include "app/FirmwarePrecheck.h"
#include "app/FirmwareStager.h"
#include "app/LogFileCheck.h"
#include "app/ProgramInfo.h"
#include "app/ProgressDisplay.h"
#include "app/RecordSession.h"
#include "app/SkipUnchangedStep.h"
#include "app/StopControl.h"
#include "app/VerifyStep.h"
#include "base/ConsoleText.h"
#include "base/DiagFileSink.h"
#include "base/StandInImages.h"
#include "base/StringHelpers.h"
#include "base/SystemDescription.h"
#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr const char* kConnectHint =
    "Please use an USB A-B cable to connect the USB-B port of the device to an USB-A\n"
    "port on this computer. Then push the unlabeled \"Recovery\" pin-hole button and\n"
    "hold it down for at least four seconds. Then restart this utility.\n\n";

// A unit that went to another USB port after taking its bootloader: the
// cable works and the button was pressed.
constexpr const char* kListHint =
    "\"miramend --list\" shows at which USB port units are. Then restart this utility.\n\n";

constexpr const char* kEraseWarning =
    "I understand that by completing this operation all logs, reliability data,\n"
    "and active energy data (kWh) stored on this unit (if any) will be\n"
    "irretrievably lost, and cannot be recovered. I also understand that I will\n"
    "abide by Tessaro's software license agreement (required to use this tool).\n"
    "Any use of this tool for purposes other than for the purposes intended\n"
    "(restore firmware and erase all user configuration data and logs to \"wipe\"\n"
    "the unit), per my license agreement, is expressly prohibited. It is also\n"
    "understood that if I return a \"wiped\" unit to Tessaro for repair, Tessaro\n"
    "may, at its sole discretion, charge me for repairing this unit, and may or\n"
    "may not be able to determine the root cause for a failure.\n\n"
    "Do you really want to erase all user data [y/n]? ";

constexpr const char* kStoppedBeforeChanges =
    "\nStopped on user request (Ctrl-C). The flash of the unit has not been changed.\n";
constexpr const char* kRecoveryStopped =
    "\nRecovery stopped on user request (Ctrl-C). The unit is left without a bootable\n"
    "firmware: it needs a new recovery run.\n";
constexpr const char* kEraseStopped =
    "\nFactory reset stopped on user request (Ctrl-C). The user data of the unit is\n"
    "partly erased: it needs a new run with --erase-config.\n";

constexpr const char* kSuccess =
    "\nThe recovery procedure was successful. Push the \"Reset\" or \"Recovery\" pin-hole\n"
    "button on the device for less than a second to restart the device.\n\n"
    "ATTENTION: An additional regular firmware (e.g. via Web GUI or USB stick) is\n"
    "           needed if the last regular firmware update had a different version!\n\n";

bool stdoutIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

Recovery::Recovery()
    : precheck_(std::make_unique<FirmwarePrecheck>()),
      finder_([this](std::chrono::milliseconds duration) { return pauseUnlessStopped(duration); })
{
}

Recovery::~Recovery() = default;

bool Recovery::run(int argc, const char* const* argv)
{
    CommandLine options;
    if (!setUp(argc, argv, options))
        return earlyExit_ == 0;
    const bool completed = runDialogue(options);
    stop_->enterPhase(StopControl::Phase::Finished);
    note(completed ? "Run ended: completed"
                   : stoppedByOperator_ ? "Run ended: stopped by Ctrl-C" : "Run ended: not completed");
    return completed;
}

bool Recovery::setUp(int argc, const char* const* argv, CommandLine& options)
{
    diagSetVerboseFlags(0, 0xFFFFFFFFu);
    if (std::optional<int> status = parseCommandLine(argc, argv, options)) {
        earlyExit_ = status;
        return false;
    }
    if (options.logFile && !openLogFile(*options.logFile, argc, argv)) {
        earlyExit_ = 1;
        return false;
    }
    diagSetAllLevels(options.logLevel);
    diagSetConsoleLevel(options.logLevel);
    // The file gets debug lines whatever the console shows.
    if (logFile_)
        logFile_->attach(std::max(kLogDebug, options.logLevel));
    if (options.recordFile && !(record_ = RecordSession::start(*options.recordFile, argc, argv))) {
        earlyExit_ = 1;
        return false;
    }
    finalPrompt_ = !options.assumeYes;
    warnIneffectiveOptions(options);
    if (options.listUnits) {
        earlyExit_ = finder_.listUnits(options.listJson, options.usbPort) ? 0 : 1;
        return false;
    }
    // Watched from before the backup file exists, so that no way of ending
    // the run leaves it behind.
    watchCtrlC();
    if (options.backupConfig && !(backup_ = BackupStep::create(*options.backupConfig))) {
        earlyExit_ = 1;
        return false;
    }
    return true;
}

bool Recovery::openLogFile(const std::string& path, int argc, const char* const* argv)
{
    ErrorCode error = 0;
    logFile_ = DiagFileSink::open(path, error);
    if (!logFile_) {
        printText(stderr, format("Cannot open log file %s: %s\n", path.c_str(), errorText(error)));
        return false;
    }
    logFile_->writeHeader(format("%s %s, %s", programName, programVersion().c_str(), buildDate()),
                          commandLineText(argc, argv), operatingSystemDescription());
    return true;
}

void Recovery::watchCtrlC()
{
    stop_ = std::make_unique<StopControl>(stdout, [] { ConsoleReader::instance().interrupt(); });
    ctrlC_ = std::make_unique<CtrlCWatch>([this](const char* what) {
        note(what);
        stop_->press();
    });
}

bool Recovery::stopRequested() const
{
    return stop_ && stop_->stopRequested();
}

bool Recovery::pauseUnlessStopped(std::chrono::milliseconds duration)
{
    if (stop_)
        return stop_->sleepUnlessStopped(duration);
    std::this_thread::sleep_for(duration);
    return false;
}

bool Recovery::stoppedBeforeChanges()
{
    stoppedByOperator_ = true;
    std::fputs(kStoppedBeforeChanges, stdout);
    std::fflush(stdout);
    return false;
}

bool Recovery::stoppedDuringChanges(bool eraseConfig)
{
    stoppedByOperator_ = true;
    std::fputs(eraseConfig ? kEraseStopped : kRecoveryStopped, stdout);
    std::fflush(stdout);
    return false;
}

void Recovery::note(const std::string& text)
{
    if (logFile_)
        logFile_->note(text);
}

bool Recovery::runDialogue(const CommandLine& options)
{
    std::printf("Welcome to the Norvane PDU Disaster Recovery utility.\n%s %s, %s\n\n", programName,
                programVersion().c_str(), buildDate());
    std::fflush(stdout);
    if (!StandInImages::checkBuildUsable())
        return false;
    if (FirmwarePrecheck::applies(options) && !precheck_->run(options))
        return false;
    if (!findUnit(options) || !stageWork(options) || !confirmStart(options) || !checkPlan())
        return false;
    if (backup_ && !backup_->run(*hardware(), plan_, progressStyle(options), stopCheck()))
        return stopRequested() ? stoppedBeforeChanges() : false;
    if (options.skipUnchanged && !options.eraseConfig &&
        !SkipUnchangedStep().run(*hardware(), plan_, progressStyle(options), stopCheck()))
        return stopRequested() ? stoppedBeforeChanges() : false;
    if (!changeFlash(options))
        return false;
    if (options.verify && !verifyFlash(options))
        return false;
    std::fputs(kSuccess, stdout);
    return true;
}

bool Recovery::findUnit(const CommandLine& options)
{
    if (!finder_.probeDevices(options.deviceName, options.traceLevel, false, options.usbPort)) {
        if (stopRequested())
            return stoppedBeforeChanges();
        if (finder_.unitDidNotComeBack())
            std::fputs(kListHint, stdout);
        else if (!finder_.unitRefusedBootloader() && !finder_.unitLacksDriver())
            std::fputs(kConnectHint, stdout);
        return false;
    }
    if (stopRequested())
        return stoppedBeforeChanges();
    std::fputs("Supported device detected.\n\n", stdout);
    return true;
}

// The plan: the config slot's erase for a factory reset, else the firmware.
bool Recovery::stageWork(const CommandLine& options)
{
    if (!options.eraseConfig)
        return stageFirmware(options);
    std::uint32_t offset = 0, size = 0;
    if (!findPartition("flashdisk", offset, size)) {
        std::fputs("Cannot find flash partition with config data.\n", stdout);
        return false;
    }
    addPlanEntry(PlanOperation::Erase, MemoryTarget::Flash, offset, size, "flashdisk", nullptr);
    return true;
}

bool Recovery::stageFirmware(const CommandLine& options)
{
    std::string file = options.firmwareFile;
    if (precheck_->holdsImage()) {
        // Read and checked before the unit was looked for.
    } else if (file.empty()) {
        file = unquoteFileName(readLine("Enter the name of a firmware file: "));
        if (stopRequested())
            return stoppedBeforeChanges();
        // Named only now, so the command line's check could not see it.
        if (isLogFile(options, file)) {
            LOG_ERROR("The firmware file %s is the log file of this run (--log-file)", file.c_str());
            std::fputs("Error while loading firmware file.\n", stderr);
            return false;
        }
    } else {
        printText(stdout, "Loading firmware file specified on command line: " + file + "\n");
    }
    std::fflush(stdout);
    const FirmwareLoadedAction stage = [this, &options](FirmwareImage& image, bool matches) {
        if (options.requireSignature && !precheck_->holdsImage() && !checkRequiredSignature(image, options.trustRoot))
            return false;
        return showAndStageFirmware(image, matches);
    };
    const bool loaded =
        precheck_->holdsImage() ? stageLoadedFirmware(precheck_->image(), stage) : loadFirmwareFile(file, stage);
    precheck_->release();
    if (stopRequested())
        return stoppedBeforeChanges();
    if (!loaded) {
        std::fflush(stdout);
        std::fputs("Error while loading firmware file.\n", stderr);
        return false;
    }
    if (plan_.empty()) {
        std::fputs("The firmware does not contain any usable partitions.\n", stdout);
        return false;
    }
    std::fputs("The firmware is compatible with this device.\n\n", stdout);
    return true;
}

bool Recovery::confirmStart(const CommandLine& options)
{
    const char* question = options.eraseConfig ? kEraseWarning : "Do you want to start the recovery procedure [y/n]? ";
    if (options.assumeYes) {
        // The log of an unattended run shows what was asked and answered.
        std::printf("%sy\n", question);
        std::fflush(stdout);
        return true;
    }
    std::string answer = readLine(question);
    if (stopRequested())
        return stoppedBeforeChanges();
    if (answer != "y" && answer != "Y") {
        std::fputs("Exiting on user request.\n", stdout);
        return false;
    }
    return true;
}

bool Recovery::changeFlash(const CommandLine& options)
{
    ProgressDisplay progress(plan_.totalSize(), options.eraseConfig, progressStyle(options));
    stop_->setEraseConfig(options.eraseConfig);
    stop_->enterPhase(StopControl::Phase::Changing);
    const bool executed = executePlan(progress.callback());
    stop_->enterPhase(StopControl::Phase::Finished);
    if (!executed) {
        if (plan_.stopped())
            return plan_.touched() ? stoppedDuringChanges(options.eraseConfig) : stoppedBeforeChanges();
        return false;
    }
    return true;
}

ProgressStyle Recovery::progressStyle(const CommandLine& options)
{
    // A run nobody watches writes into a log: a bar redrawn thousands of
    // times would bury it.
    return {options.logLevel, options.assumeYes && !stdoutIsTerminal()};
}

StopCheck Recovery::stopCheck() const
{
    if (!stop_)
        return {};
    return [this] { return stop_->stopRequested(); };
}

bool Recovery::verifyFlash(const CommandLine& options)
{
    // All is written: a Ctrl-C now only ends the check, at once.
    stop_->enterPhase(StopControl::Phase::Checking);
    VerifyStep verify;
    const bool same = verify.run(*hardware(), plan_, progressStyle(options), stopCheck());
    stop_->enterPhase(StopControl::Phase::Finished);
    if (verify.stopped())
        stoppedByOperator_ = true;
    return same;
}

bool Recovery::findPartition(const std::string& name, std::uint32_t& offset, std::uint32_t& size) const
{
    if (!hardware())
        return false;
    for (const FlashLayoutEntry& entry : parseFlashLayout(*hardware())) {
        if (entry.name == name) {
            offset = entry.offset;
            size = entry.size;
            return true;
        }
    }
    return false;
}

bool Recovery::loadFirmwareFile(const std::string& path, const FirmwareLoadedAction& onLoaded)
{
    return loadFirmwareBytes(path, [&](FirmwareImage& image) { return stageLoadedFirmware(image, onLoaded); });
}

bool Recovery::stageLoadedFirmware(FirmwareImage& image, const FirmwareLoadedAction& onLoaded)
{
    flashLayout_ = hardware() ? parseFlashLayout(*hardware()) : FlashLayout{};
    if (flashLayout_.empty()) {
        LOG_ERROR("Internal Error: No flash partitions defined");
        return false;
    }
    return onLoaded(image, platformMatches(image.platform(), platformName(*hardware())));
}

bool Recovery::showAndStageFirmware(FirmwareImage& image, bool platformMatches)
{
    printFirmwareDetails(image);
    if (!platformMatches) {
        std::fflush(stdout);
        std::fputs("The firmware is not compatible with this device.\n", stderr);
        return false;
    }
    return image.readPartitions(0, [this](const std::uint8_t* data, std::size_t count, FirmwareFlags,
                                          const PartitionHeader* header) -> ErrorCode {
               return header != nullptr ? stagePartition(PlanOperation::Write, data, count, *header) : 0;
           }) == 0;
}

ErrorCode Recovery::stagePartition(PlanOperation operation, const std::uint8_t* data, std::size_t length,
                                   const PartitionHeader& header)
{
    FirmwareStager stager(flashLayout_, *hardware(), plan_);
    return stager.stagePartition(operation, data, length, header);
}

void Recovery::addPlanEntry(PlanOperation operation, MemoryTarget target, std::uint32_t offset, std::uint32_t size,
                            std::string name, std::unique_ptr<IoHelper> dataSource)
{
    plan_.add(operation, target, offset, size, std::move(name), std::move(dataSource));
}

bool Recovery::checkPlan()
{
    return hardware() && plan_.check(*hardware());
}

bool Recovery::executePlan(const ProgressCallback& progress)
{
    return hardware() && plan_.execute(*hardware(), progress, stopCheck());
}
