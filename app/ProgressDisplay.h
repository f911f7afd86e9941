// The one-line progress bar shown while the plan runs, and while the flash
// is read back (a configuration backup, a verify) under a label of its own.
#pragma once

#include "app/PlanEntry.h"
#include "base/diag_api.h"

#include <cstdint>

class ProgressDisplay {
public:
    ProgressDisplay(std::uint32_t total, bool eraseConfig, LogLevel logLevel)
        : ProgressDisplay(total, eraseConfig ? "Erasing config data" : "Writing data", logLevel)
    {
    }
    ProgressDisplay(std::uint32_t total, const char* label, LogLevel logLevel)
        : total_(total), label_(label), logLevel_(logLevel)
    {
    }

    void report(const PlanEntry& entry) { show(entry.area.bytesDone, entry.area.size); }
    // done bytes of an area of size bytes; the area counts as finished once
    // done reaches its size.
    void show(std::uint32_t done, std::uint32_t size);

    ProgressCallback callback()
    {
        return [this](const PlanEntry& entry) { report(entry); };
    }
    AreaProgress areaCallback()
    {
        return [this](std::uint32_t done, std::uint32_t size) { show(done, size); };
    }

private:
    std::uint32_t total_;
    std::uint32_t finished_ = 0;
    const char* label_;
    LogLevel logLevel_;
};
