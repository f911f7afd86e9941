#include "app/Recovery.h"

#include "app/BackupFile.h"
#include "app/ConfigBackup.h"
#include "app/ConsoleInput.h"
#include "app/ConsoleReader.h"
#include "app/CtrlCWatch.h"
#include "app/FirmwareLoader.h"
#include "app/FirmwareStager.h"
#include "app/PlanVerifier.h"
#include "app/ProgramInfo.h"
#include "app/ProgressDisplay.h"
#include "app/StopControl.h"
#include "app/UnitListing.h"
#include "base/DiagFileSink.h"
#include "base/PermissionHint.h"
#include "base/StandInImages.h"
#include "base/StringHelpers.h"
#include "base/SystemDescription.h"
#include "base/diag_api.h"
#include "dfu/DfuHardware.h"
#include "hardware/Hardware.h"
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SamA5D3Hardware.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "samba/SamBaLink.h"
#include "samba/SamBaTty.h"
#include "samba/SecureSamBaLink.h"
#include "samba/SerialDeviceUtils.h"
#include "samba/StandardSamBaLink.h"

#include <libusb.h>

#include <algorithm>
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

constexpr const char* kVerifyStopped =
    "\nVerification stopped on user request (Ctrl-C). The flash of the unit has been\n"
    "written but not checked to the end.\n";

constexpr const char* kSuccess =
    "\nThe recovery procedure was successful. Push the \"Reset\" or \"Recovery\" pin-hole\n"
    "button on the device for less than a second to restart the device.\n\n"
    "ATTENTION: An additional regular firmware (e.g. via Web GUI or USB stick) is\n"
    "           needed if the last regular firmware update had a different version!\n\n";

// Standard-monitor controllers in the order they are tried.
using StandardProbe = bool (*)(std::unique_ptr<Hardware>&, StandardSamBaLink&, std::uint32_t);
constexpr StandardProbe kStandardProbes[] = {
    &SamA5D3Hardware::probe,
    &Sam9G20Hardware::probe,
    &StandardSamA5D2Hardware::probe,
};

}  // namespace

Recovery::Recovery() = default;

Recovery::~Recovery() = default;

bool Recovery::run(int argc, const char* const* argv)
{
    diagSetVerboseFlags(0, 0xFFFFFFFFu);
    CommandLine options;
    if (std::optional<int> status = parseCommandLine(argc, argv, options)) {
        earlyExit_ = status;
        return *status == 0;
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
    warnIneffectiveOptions(options);
    if (options.listUnits) {
        const bool found = listUnits();
        earlyExit_ = found ? 0 : 1;
        return found;
    }
    if (options.backupConfig && !createBackupFile(*options.backupConfig)) {
        earlyExit_ = 1;
        return false;
    }
    watchCtrlC();
    const bool completed = runDialogue(options);
    stop_->enterPhase(StopControl::Phase::Finished);
    note(completed ? "Run ended: completed"
                   : stoppedByOperator_ ? "Run ended: stopped by Ctrl-C" : "Run ended: not completed");
    return completed;
}

bool Recovery::openLogFile(const std::string& path, int argc, const char* const* argv)
{
    ErrorCode error = 0;
    logFile_ = DiagFileSink::open(path, error);
    if (!logFile_) {
        std::fprintf(stderr, "Cannot open log file %s: %s\n", path.c_str(), errorText(error));
        return false;
    }
    logFile_->writeHeader(format("%s %s, %s", programName, programVersion().c_str(), buildDate()),
                          commandLineText(argc, argv), operatingSystemDescription());
    return true;
}

bool Recovery::createBackupFile(const std::string& path)
{
    // Created now, so that a name already taken is known before the unit is
    // touched and the long warning is read; never overwritten.
    ErrorCode error = 0;
    backupFile_ = BackupFile::create(path, error);
    if (!backupFile_) {
        std::fprintf(stderr, "Cannot create backup file %s: %s\n", path.c_str(), errorText(error));
        return false;
    }
    return true;
}

void Recovery::watchCtrlC()
{
    stop_ = std::make_unique<StopControl>(stdout, [] { ConsoleReader::instance().interrupt(); });
    ctrlC_ = std::make_unique<CtrlCWatch>([this] {
        note("Ctrl-C");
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

bool Recovery::listUnits()
{
    if (usbContext_ == nullptr)
        libusb_init(&usbContext_);
    const std::vector<ListedUnit> units = findUnits(usbContext_);
    if (units.empty()) {
        std::fputs("No units found\n", stdout);
        return false;
    }
    for (const ListedUnit& unit : units)
        std::printf("%s\n", formatUnit(unit).c_str());
    return true;
}

bool Recovery::runDialogue(const CommandLine& options)
{
    std::printf("Welcome to the Norvane PDU Disaster Recovery utility.\n%s %s, %s\n\n", programName,
                programVersion().c_str(), buildDate());
    std::fflush(stdout);
    if (!StandInImages::checkBuildUsable())
        return false;
    if (!probeDevices(options.deviceName, options.traceLevel, false)) {
        if (stopRequested())
            return stoppedBeforeChanges();
        std::fputs(kConnectHint, stdout);
        return false;
    }
    if (stopRequested())
        return stoppedBeforeChanges();
    std::fputs("Supported device detected.\n\n", stdout);

    if (options.eraseConfig) {
        std::uint32_t offset = 0, size = 0;
        if (!findPartition("flashdisk", offset, size)) {
            std::fputs("Cannot find flash partition with config data.\n", stdout);
            return false;
        }
        addPlanEntry(PlanOperation::Erase, MemoryTarget::Flash, offset, size, "flashdisk", nullptr);
    } else {
        std::string file = options.firmwareFile;
        if (file.empty()) {
            file = unquoteFileName(readLine("Enter the name of a firmware file: "));
            if (stopRequested())
                return stoppedBeforeChanges();
        } else {
            std::printf("Loading firmware file specified on command line: %s\n", file.c_str());
        }
        std::fflush(stdout);
        const bool loaded = loadFirmwareFile(file, [this, &options](FirmwareImage& image, bool matches) {
            if (options.requireSignature && !checkRequiredSignature(image, options.trustRoot))
                return false;
            return showAndStageFirmware(image, matches);
        });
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
    }

    std::string answer = readLine(options.eraseConfig ? kEraseWarning : "Do you want to start the recovery procedure [y/n]? ");
    if (stopRequested())
        return stoppedBeforeChanges();
    if (answer != "y" && answer != "Y") {
        std::fputs("Exiting on user request.\n", stdout);
        return false;
    }
    if (!checkPlan())
        return false;
    if (backupFile_ && !saveConfigBackup(options))
        return stopRequested() ? stoppedBeforeChanges() : false;
    ProgressDisplay progress(plan_.totalSize(), options.eraseConfig, options.logLevel);
    stop_->setEraseConfig(options.eraseConfig);
    stop_->enterPhase(StopControl::Phase::Changing);
    const bool executed = executePlan(progress.callback());
    stop_->enterPhase(StopControl::Phase::Finished);
    if (!executed) {
        if (plan_.stopped())
            return plan_.touched() ? stoppedDuringChanges(options.eraseConfig) : stoppedBeforeChanges();
        return false;
    }
    if (options.verify && !verifyPlan(options))
        return false;
    std::fputs(kSuccess, stdout);
    return true;
}

StopCheck Recovery::stopCheck() const
{
    if (!stop_)
        return {};
    return [this] { return stop_->stopRequested(); };
}

bool Recovery::saveConfigBackup(const CommandLine& options)
{
    const PlanEntry& erase = plan_.entries().front();
    ProgressDisplay progress(erase.area.size, "Saving config data", options.logLevel);
    ConfigBackup backup(*hardware_, progress.areaCallback(), stopCheck());
    if (!backup.save(erase.area, *backupFile_)) {
        backupFile_.reset();
        return false;
    }
    std::printf("The config data has been saved to %s\n\n", backupFile_->path().c_str());
    std::fflush(stdout);
    return true;
}

bool Recovery::verifyPlan(const CommandLine& options)
{
    // All is written: a Ctrl-C now only ends the check, at once.
    stop_->enterPhase(StopControl::Phase::Checking);
    ProgressDisplay progress(PlanVerifier::bytesToCheck(plan_), "Verifying data", options.logLevel);
    PlanVerifier verifier(*hardware_, progress.areaCallback(), stopCheck());
    const bool same = verifier.verify(plan_);
    stop_->enterPhase(StopControl::Phase::Finished);
    if (!same && verifier.stopped()) {
        stoppedByOperator_ = true;
        std::fputs(kVerifyStopped, stdout);
        std::fflush(stdout);
    }
    return same;
}

bool Recovery::probeDevices(const std::string& deviceName, AppletTraceLevel appletTraceLevel, bool forceSecureBoot)
{
    if (!deviceName.empty())
        return connectSamBaDevice(deviceName, appletTraceLevel);
    if (usbContext_ == nullptr)
        libusb_init(&usbContext_);

    std::string portName;
    for (int attempt = 0; attempt < kProbeAttempts && portName.empty(); ++attempt) {
        const std::set<std::string> ports = listSamBaPorts();
        DfuDeviceList dfuDevices = listDfuDevices(usbContext_, false);
        if (!dfuDevices.ok) {
            LOG_ERROR("Probing devices failed");
            return false;
        }
        if (ports.size() + dfuDevices.devices.size() >= 2) {
            LOG_ERROR("Multiple connected devices found");
            return false;
        }
        if (dfuDevices.devices.size() == 1) {
            auto& [key, interfaces] = *dfuDevices.devices.begin();
            LOG_INFO("Found DFU device 0x%04x/0x%04x on USB bus:%.3u/dev:%.3u", key.vendorId, key.productId,
                     static_cast<unsigned>(key.busNumber), static_cast<unsigned>(key.deviceAddress));
            return connectDfuDevice(interfaces, forceSecureBoot);
        }
        if (ports.size() == 1) {
            portName = *ports.begin();
            LOG_INFO("Found SAM-BA device on %s", portName.c_str());
            break;
        }
        if (pauseUnlessStopped(kProbeInterval))
            return false;
    }
    if (portName.empty()) {
        LOG_ERROR("No connected devices found");
        return false;
    }
    return connectSamBaDevice(portName, appletTraceLevel);
}

bool Recovery::connectSamBaDevice(const std::string& portName, AppletTraceLevel appletTraceLevel)
{
    if (const ErrorCode rc = detectLink(link_, portName)) {
        if (isPortInUseError(rc)) {
            LOG_ERROR("Failed to initialize SAM-BA link: %s is in use by another program (ModemManager, a terminal "
                      "program, a second miramend)",
                      portName.c_str());
            return false;
        }
        LOG_ERROR("Failed to initialize SAM-BA link: %s", errorText(rc));
        logPermissionHintFor(rc);
        return false;
    }
    LOG_INFO("SAM-BA version: %s", link_->versionText().c_str());
    if (auto* standard = dynamic_cast<StandardSamBaLink*>(link_.get())) {
        for (StandardProbe probe : kStandardProbes) {
            if (!probe(hardware_, *standard, appletTraceLevel))
                break;
            if (hardware_)
                return true;
        }
    } else if (auto* secure = dynamic_cast<SecureSamBaLink*>(link_.get())) {
        if (SecureSamA5D2Hardware::probe(hardware_, *secure, appletTraceLevel) && hardware_)
            return true;
    }
    LOG_ERROR("Unsupported device");
    return false;
}

bool Recovery::connectDfuDevice(DfuInterfaceMap& interfaces, bool forceSecureBoot)
{
    if (!DfuHardware::probe(hardware_, usbContext_, interfaces, forceSecureBoot)) {
        LOG_ERROR("Unsupported device");
        return false;
    }
    return true;
}

bool Recovery::findPartition(const std::string& name, std::uint32_t& offset, std::uint32_t& size) const
{
    if (!hardware_)
        return false;
    for (const FlashLayoutEntry& entry : parseFlashLayout(*hardware_)) {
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
    return loadFirmwareBytes(path, [&](FirmwareImage& image) {
        flashLayout_ = hardware_ ? parseFlashLayout(*hardware_) : FlashLayout{};
        if (flashLayout_.empty()) {
            LOG_ERROR("Internal Error: No flash partitions defined");
            return false;
        }
        return onLoaded(image, platformMatches(image.platform(), platformName(*hardware_)));
    });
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
    FirmwareStager stager(flashLayout_, *hardware_, plan_);
    return stager.stagePartition(operation, data, length, header);
}

void Recovery::addPlanEntry(PlanOperation operation, MemoryTarget target, std::uint32_t offset, std::uint32_t size,
                            std::string name, std::unique_ptr<IoHelper> dataSource)
{
    plan_.add(operation, target, offset, size, std::move(name), std::move(dataSource));
}

bool Recovery::checkPlan()
{
    return hardware_ && plan_.check(*hardware_);
}

bool Recovery::executePlan(const ProgressCallback& progress)
{
    return hardware_ && plan_.execute(*hardware_, progress, stopCheck());
}
