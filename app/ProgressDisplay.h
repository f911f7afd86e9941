// The one-line progress bar shown while the plan runs.
#pragma once

#include "app/PlanEntry.h"
#include "base/diag_api.h"

#include <cstdint>

class ProgressDisplay {
public:
    ProgressDisplay(std::uint32_t total, bool eraseConfig, LogLevel logLevel)
        : total_(total), eraseConfig_(eraseConfig), logLevel_(logLevel)
    {
    }

    void report(const PlanEntry& entry);
    ProgressCallback callback()
    {
        return [this](const PlanEntry& entry) { report(entry); };
    }

private:
    std::uint32_t total_;
    std::uint32_t finished_ = 0;
    bool eraseConfig_;
    LogLevel logLevel_;
};
