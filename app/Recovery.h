// One recovery run: options, the dialogue with the operator, and the classes
// it drives: discovery of the unit, the steps around the plan and the plan of
// flash operations.
#pragma once

#include "app/CommandLine.h"
#include "app/FlashLayout.h"
#include "app/FlashPlan.h"
#include "app/ProgressDisplay.h"
#include "app/UnitFinder.h"
#include "firmware/FirmwareImage.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class BackupStep;
class CtrlCWatch;
class FirmwarePrecheck;
class DiagFileSink;
class RecordSession;
class Hardware;
class StopControl;

class Recovery {
public:
    Recovery();
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;
    ~Recovery();

    // True when the recovery (or the configuration erase) completed.
    bool run(int argc, const char* const* argv);

    // Set when run ended on the command line (help or an option error): the
    // process ends with this status and without the final prompt.
    std::optional<int> earlyExitStatus() const { return earlyExit_; }
    // Whether the operator ended the run with Ctrl-C (no final prompt then).
    bool stoppedByOperator() const { return stoppedByOperator_; }
    // Whether the run ends with "Press Enter" (not with --yes).
    bool wantsFinalPrompt() const { return finalPrompt_ && !stoppedByOperator_; }
    // Whether someone may be there to press Enter (no --yes).
    bool operatorPresent() const { return finalPrompt_; }

    // Staging of a firmware file into the unit's flash layout.
    bool findPartition(const std::string& name, std::uint32_t& offset, std::uint32_t& size) const;
    using FirmwareLoadedAction = std::function<bool(FirmwareImage& image, bool platformMatches)>;
    bool loadFirmwareFile(const std::string& path, const FirmwareLoadedAction& onLoaded);
    // The same for an image already read and checked.
    bool stageLoadedFirmware(FirmwareImage& image, const FirmwareLoadedAction& onLoaded);
    bool showAndStageFirmware(FirmwareImage& image, bool platformMatches);
    ErrorCode stagePartition(PlanOperation operation, const std::uint8_t* data, std::size_t length,
                             const PartitionHeader& header);

    // The plan and its engine.
    void addPlanEntry(PlanOperation operation, MemoryTarget target, std::uint32_t offset, std::uint32_t size,
                      std::string name, std::unique_ptr<IoHelper> dataSource);
    bool checkPlan();
    bool executePlan(const ProgressCallback& progress);

    const FlashPlan& plan() const { return plan_; }
    Hardware* hardware() const { return finder_.hardware(); }

private:
    // What happens before the dialogue: false when the run ends there
    // (earlyExit_ set).
    bool setUp(int argc, const char* const* argv, CommandLine& options);
    bool openLogFile(const std::string& path, int argc, const char* const* argv);

    // The dialogue, in the order of a run.
    bool runDialogue(const CommandLine& options);
    bool findUnit(const CommandLine& options);
    bool stageWork(const CommandLine& options);
    bool stageFirmware(const CommandLine& options);
    bool confirmStart(const CommandLine& options);
    bool changeFlash(const CommandLine& options);
    bool verifyFlash(const CommandLine& options);

    static ProgressStyle progressStyle(const CommandLine& options);
    StopCheck stopCheck() const;
    void watchCtrlC();
    bool stopRequested() const;
    // Waits between discovery attempts; true when Ctrl-C ended the wait.
    bool pauseUnlessStopped(std::chrono::milliseconds duration);
    bool stoppedBeforeChanges();
    bool stoppedDuringChanges(bool eraseConfig);
    void note(const std::string& text);

    // The log file goes last, so that the teardown's lines reach it; the
    // Ctrl-C watch goes before the control it reports to.
    std::unique_ptr<DiagFileSink> logFile_;
    std::unique_ptr<RecordSession> record_;  // --record
    std::unique_ptr<StopControl> stop_;
    std::unique_ptr<CtrlCWatch> ctrlC_;
    bool stoppedByOperator_ = false;
    bool finalPrompt_ = true;
    // Created before the unit is looked for (--backup-config).
    std::unique_ptr<BackupStep> backup_;

    // The firmware file named on the command line, read and checked before
    // the unit is looked for when a signature is required.
    std::unique_ptr<FirmwarePrecheck> precheck_;

    // Destroyed in reverse order: the unit (controller, then link), then
    // plan, then layout.
    FlashLayout flashLayout_;
    FlashPlan plan_;
    UnitFinder finder_;

    std::optional<int> earlyExit_;
};
