// The part of a plan entry that the hardware's flash and RAM operations
// receive. The SAM-BA hardware uses only offset and size; the DFU hardware
// also addresses flash by name and keeps the two counters.
#pragma once

#include "hardware/IoHelper.h"

#include <cstdint>
#include <memory>
#include <string>

enum class MemoryTarget : std::uint32_t {
    Ram = 0,
    Flash = 1,
};

struct MemoryArea {
    MemoryTarget target = MemoryTarget::Flash;
    std::uint32_t offset = 0;  // start address
    std::uint32_t size = 0;    // length in bytes
    std::string name;          // layout slot, e.g. "root"
    std::unique_ptr<IoHelper> dataSource;  // bytes of a write; none for an erase
    std::uint32_t chunkPending = 0;  // handed over by the last write chunk, not yet counted
    std::uint32_t bytesDone = 0;     // already processed
};
