#include "app/ConfigBackup.h"

#include "app/BackupFile.h"
#include "base/diag_api.h"
#include "hardware/MemoryArea.h"

#include <cstdio>

ConfigBackup::ConfigBackup(Hardware& hardware, AreaProgress progress, StopCheck stop)
    : reader_(hardware, std::move(progress), std::move(stop))
{
}

bool ConfigBackup::save(const MemoryArea& slot, BackupFile& file)
{
    stopped_ = false;
    LOG_DEBUG("Saving %u bytes of '%s' at 0x%08x to %s", slot.size, slot.name.c_str(), slot.offset,
              file.path().c_str());
    ErrorCode writeError = 0;
    const AreaReader::Outcome outcome =
        reader_.read(slot.name, slot.offset, slot.size, [&](std::uint32_t, const std::uint8_t* data, std::uint32_t count) {
            writeError = file.write(data, count);
            return writeError == 0;
        });
    if (outcome == AreaReader::Outcome::Stopped) {
        stopped_ = true;
        return false;
    }
    if (outcome == AreaReader::Outcome::Complete) {
        LOG_DEBUG("Read %u bytes of '%s' for the backup", slot.size, slot.name.c_str());
        writeError = file.keep();
    }
    if (outcome == AreaReader::Outcome::Complete && writeError == 0) {
        LOG_DEBUG("Saved %u bytes of '%s' to %s", slot.size, slot.name.c_str(), file.path().c_str());
        return true;
    }
    std::fputs("\n", stdout);
    if (writeError != 0)
        LOG_ERROR_CODE(writeError, "Backup failed, nothing has been erased: cannot write %s", file.path().c_str());
    else
        LOG_ERROR("Backup failed, nothing has been erased: cannot read '%s' from the unit", slot.name.c_str());
    return false;
}
