// Copies the user-data slot into a backup file before a factory reset
// erases it, as the bytes arrive.
#pragma once

#include "app/AreaReader.h"

class BackupFile;
struct MemoryArea;

class ConfigBackup {
public:
    ConfigBackup(Hardware& hardware, AreaProgress progress, StopCheck stop);

    // True when the whole slot is in the file and the file is kept. A failed
    // read or write logs one error line; a stop by the operator logs nothing.
    // The file is left to its owner, which removes it unless it was kept.
    bool save(const MemoryArea& slot, BackupFile& file);
    bool stopped() const { return stopped_; }

private:
    AreaReader reader_;
    bool stopped_ = false;
};
