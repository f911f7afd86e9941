#include "app/BackupStep.h"

#include "app/BackupFile.h"
#include "app/ConfigBackup.h"
#include "app/ProgressDisplay.h"
#include "base/ConsoleText.h"
#include "base/ErrorCode.h"
#include "base/StringHelpers.h"

#include <cstdio>

std::unique_ptr<BackupStep> BackupStep::create(const std::string& path)
{
    ErrorCode error = 0;
    std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
    if (!file) {
        printText(stderr, format("Cannot create backup file %s: %s\n", path.c_str(), errorText(error)));
        return nullptr;
    }
    return std::unique_ptr<BackupStep>(new BackupStep(std::move(file)));
}

BackupStep::BackupStep(std::unique_ptr<BackupFile> file) : file_(std::move(file)) {}

BackupStep::~BackupStep() = default;

bool BackupStep::run(Hardware& hardware, const FlashPlan& plan, ProgressStyle style, StopCheck stop)
{
    if (!file_)
        return false;
    const PlanEntry& erase = plan.entries().front();
    ProgressDisplay progress(erase.area.size, "Saving config data", style);
    ConfigBackup backup(hardware, progress.areaCallback(), std::move(stop));
    if (!backup.save(erase.area, *file_)) {
        file_.reset();
        return false;
    }
    printText(stdout, "The config data has been saved to " + file_->path() + "\n\n");
    std::fflush(stdout);
    return true;
}
