// What a plan would leave in one area of the flash: the staged bytes at
// their place and 0xFF around them, split into the blocks that are erased
// (or, on a unit that writes whole streams, into one block per slot).
#pragma once

#include "app/FlashPlan.h"
#include "base/Types.h"

#include <cstdint>
#include <string>
#include <vector>

class Hardware;

struct SlotTarget {
    std::string name;
    std::uint32_t offset = 0;       // flash address of the compared area
    std::uint32_t size = 0;         // bytes compared
    std::uint32_t writeOffset = 0;  // where the staged bytes start, inside the area
    ByteBuffer staged;              // the bytes the plan writes; empty for an erase only
    std::vector<std::uint32_t> blockSizes;  // in address order, summing to size
    // Units that erase as they write: bytes whose contents after the plan
    // depend on the flash's sector size (1), so the area is never judged
    // unchanged; empty when there are none.
    std::vector<std::uint8_t> unsettled;
    // Units that erase as they write: the plan's writes into the slot, in
    // plan order, all from its start; run again when the area differs.
    std::vector<ByteBuffer> writes;

    // The byte the plan leaves at index (inside the area).
    std::uint8_t expected(std::uint32_t index) const
    {
        return index >= writeOffset && index - writeOffset < staged.size() ? staged[index - writeOffset] : 0xFF;
    }
};

// The areas the plan changes, read from its entries: on a unit that needs
// erasing each erase (and the write after it, by erase block); otherwise each
// slot the plan writes as one block, holding what all its writes leave in
// plan order, with the erased rest of the last sector for any sector size
// up to the largest the layout's alignment allows. False after a logged
// error.
bool slotTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets);
