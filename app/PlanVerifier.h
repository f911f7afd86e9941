// Reads back what an executed plan put into the flash and compares it, as
// the bytes arrive, with what was staged: each write's bytes, and 0xFF
// throughout an erase that no write fills (a factory reset).
#pragma once

#include "app/AreaReader.h"
#include "app/FlashPlan.h"

#include <cstdint>

class PlanVerifier {
public:
    PlanVerifier(Hardware& hardware, AreaProgress progress, StopCheck stop);

    // Bytes verify reads for the plan.
    static std::uint32_t bytesToCheck(const FlashPlan& plan);
    // True when every area reads back as staged. A difference or a failed
    // read logs one error line; a stop by the operator logs nothing.
    bool verify(FlashPlan& plan);
    bool stopped() const { return stopped_; }

private:
    static bool isChecked(const FlashPlan& plan, std::size_t index);
    bool verifyEntry(PlanEntry& entry);

    AreaReader reader_;
    bool stopped_ = false;
};
