// The step before a factory reset erases the config slot: a copy of the slot
// in a new file (--backup-config).
#pragma once

#include "app/FlashPlan.h"
#include "app/ProgressDisplay.h"

#include <memory>
#include <string>

class BackupFile;
class Hardware;

class BackupStep {
public:
    // Creates the file's temporary copy at once, so that a name already taken
    // or a folder that cannot hold the file is known before the unit is
    // touched and the long warning is read; never overwrites a file. Null
    // after one line on stderr when the file cannot be created.
    static std::unique_ptr<BackupStep> create(const std::string& path);
    ~BackupStep();
    BackupStep(const BackupStep&) = delete;
    BackupStep& operator=(const BackupStep&) = delete;

    // Saves the slot that the plan's first entry erases. False when it was
    // not saved (the error is logged; the temporary copy is removed again).
    bool run(Hardware& hardware, const FlashPlan& plan, ProgressStyle style, StopCheck stop);

private:
    explicit BackupStep(std::unique_ptr<BackupFile> file);

    // Removed unless the backup completed.
    std::unique_ptr<BackupFile> file_;
};
