// Flash geometry as the hardware reports it.
#pragma once

#include <cstdint>
#include <vector>

struct FlashInfo {
    std::uint32_t pageSize = 0;   // smallest unit of writing and reading, a power of two
    std::uint32_t pageCount = 0;
    std::uint32_t flashSize = 0;  // pageSize * pageCount
    // Supported erase sizes, largest first; powers of two, multiples of pageSize.
    std::vector<std::uint32_t> eraseBlockSizes;
};
