// The one-line progress bar shown while the plan runs, and while the flash
// is read back (a configuration backup, a verify) under a label of its own.
#pragma once

#include "app/PlanEntry.h"
#include "base/diag_api.h"

#include <cstdint>

// How the bar is shown. At info and below each report redraws the line; at
// debug and trace each stands on a line of its own. Tenth lines write the bar
// once at each 10 % instead of redrawing it, for an output that is a log
// rather than a terminal.
struct ProgressStyle {
    ProgressStyle(LogLevel level, bool lines = false) : logLevel(level), tenthLines(lines) {}
    LogLevel logLevel;
    bool tenthLines;
};

class ProgressDisplay {
public:
    ProgressDisplay(std::uint32_t total, bool eraseConfig, ProgressStyle style)
        : ProgressDisplay(total, eraseConfig ? "Erasing config data" : "Writing data", style)
    {
    }
    ProgressDisplay(std::uint32_t total, const char* label, ProgressStyle style)
        : total_(total), label_(label), style_(style)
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
    ProgressStyle style_;
    int tenthsShown_ = -1;  // tenth lines: the last tenth written
};
