// One step of the flash plan: an operation and the area it works on.
#pragma once

#include "hardware/MemoryArea.h"

#include <cstdint>
#include <functional>

enum class PlanOperation : std::uint32_t {
    Erase = 0,
    Write = 1,
};

struct PlanEntry {
    PlanOperation operation = PlanOperation::Erase;
    MemoryArea area;  // what the hardware operations receive
    // A write into flash that was just read back as erased: it needs no
    // erase before it.
    bool ontoErased = false;
};

// Called by the engine with the entry whose counters changed.
using ProgressCallback = std::function<void(const PlanEntry&)>;
// Called while an area is read back: bytes done of the area's size.
using AreaProgress = std::function<void(std::uint32_t done, std::uint32_t size)>;
