// The ordered erase and write steps of a run, their check against the
// flash geometry and their execution through the hardware.
#pragma once

#include "app/PlanEntry.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Hardware;

// Asked between two transfers whether the operator wants the run stopped.
using StopCheck = std::function<bool()>;

class FlashPlan {
public:
    void add(PlanOperation operation, MemoryTarget target, std::uint32_t offset, std::uint32_t size,
             std::string name, std::unique_ptr<IoHelper> dataSource);

    // Every area inside the flash and fitting its geometry; where the flash
    // needs erasing, every write right after an erase that covers it (unless
    // it goes onto flash read back as erased) and no two erases overlapping.
    bool check(Hardware& hardware) const;
    // Checks again, then runs the entries in order; the first failure stops.
    // A stop check that answers true ends the run between two transfers
    // (false, and stopped() tells it apart from a failure); once the last
    // byte is handed over it is no longer asked.
    bool execute(Hardware& hardware, const ProgressCallback& progress, const StopCheck& stop = {});
    bool stopped() const { return stopped_; }
    // Whether the last execute began to erase or write.
    bool touched() const { return touched_; }

    std::vector<PlanEntry>& entries() { return entries_; }
    const std::vector<PlanEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // Sum of the sizes of all entries.
    std::uint32_t totalSize() const;

private:
    bool eraseEntry(Hardware& hardware, PlanEntry& entry, const ProgressCallback& progress, const StopCheck& stop);
    bool writeEntry(Hardware& hardware, PlanEntry& entry, const ProgressCallback& progress, const StopCheck& stop);
    bool stopNow(const StopCheck& stop);

    std::vector<PlanEntry> entries_;
    bool stopped_ = false;
    bool touched_ = false;
};
