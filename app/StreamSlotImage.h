// What the writes of one slot leave on a unit whose bootloader erases the
// flash as it writes, for any sector size the layout allows: each write
// erases from the slot's start to the end of the sector its last byte falls
// into, then programs its bytes; the last write that reaches a byte wins.
#pragma once

#include "base/Types.h"

#include <cstdint>
#include <vector>

struct StreamSlotImage {
    ByteBuffer bytes;                  // what every sector size leaves, 0xFF after the writes
    std::vector<std::uint8_t> unsettled;  // 1 where sector sizes disagree: no flash contents match them all

    // writes: the slot's writes in plan order, each from the slot's start;
    // size: the bytes compared; largestSector: a power of two.
    static StreamSlotImage of(const std::vector<ByteBuffer>& writes, std::uint32_t size, std::uint32_t largestSector);
};
