// Reads the areas a plan would change back from the flash and tells, block
// by block, whether each already holds what the plan would leave, is
// erased, or differs.
#pragma once

#include "app/AreaReader.h"
#include "app/SlotTarget.h"

#include <cstdint>
#include <vector>

enum class BlockVerdict {
    Same,     // holds what the plan leaves: neither erased nor written
    Erased,   // reads all 0xFF: written without an erase
    Differs,  // erased and written
};

struct ComparedBlock {
    std::uint32_t offset = 0;  // flash address
    std::uint32_t size = 0;
    BlockVerdict verdict = BlockVerdict::Same;
};

class BlockComparer {
public:
    BlockComparer(Hardware& hardware, AreaProgress progress, StopCheck stop);

    // Verdicts of every block of the target, in address order. False when
    // the area could not be read (logged), or the operator stopped.
    bool compare(const SlotTarget& target, std::vector<ComparedBlock>& blocks);
    bool stopped() const { return stopped_; }

private:
    AreaReader reader_;
    bool stopped_ = false;
};
