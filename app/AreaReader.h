// Reads one flash area back through the hardware and hands each piece to a
// consumer as it arrives, so that no copy of the whole area is kept; reports
// progress and honours the operator's stop between two transfers.
#pragma once

#include "app/FlashPlan.h"
#include "app/PlanEntry.h"

#include <cstdint>
#include <functional>
#include <string>

class Hardware;

class AreaReader {
public:
    enum class Outcome {
        Complete,  // every byte of the area arrived and was taken
        Refused,   // the consumer refused a piece
        Failed,    // the hardware failed (it has logged why)
        Short,     // the hardware ended early without an error
        Stopped,   // the operator stopped it
    };
    // Gets the bytes at offset (inside the area) on; false refuses them.
    using Consumer = std::function<bool(std::uint32_t offset, const std::uint8_t* data, std::uint32_t count)>;

    AreaReader(Hardware& hardware, AreaProgress progress, StopCheck stop);

    Outcome read(const std::string& name, std::uint32_t offset, std::uint32_t size, const Consumer& consume);
    // Bytes of the last read that arrived and were taken.
    std::uint32_t bytesRead() const { return done_; }

private:
    Hardware& hardware_;
    AreaProgress progress_;
    StopCheck stop_;
    std::uint32_t done_ = 0;
};
