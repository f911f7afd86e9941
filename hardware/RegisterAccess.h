// Register reads, writes and waits over the standard monitor link, and
// register sequences kept as tables of steps.
#pragma once

#include "base/ErrorCode.h"

#include <chrono>
#include <cstdint>
#include <span>

class StandardSamBaLink;

struct RegisterStep {
    enum Kind : std::uint8_t {
        Write,      // value to address
        SetBits,    // read, OR value, write back
        ClearBits,  // read, clear value, write back
        Replace,    // read, replace the bits of mask with value, write back
        Poll,       // read until all bits of value are set
        Pause,      // value microseconds
        DdrCommand, // value to the mode register at address, 0 to RAM + mask, pause 1 us
    };
    Kind kind;
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    std::uint32_t mask = 0;
};

class RegisterAccess {
public:
    // A bit that does not come up within this time never will.
    static constexpr std::chrono::seconds kPollDeadline{5};

    explicit RegisterAccess(StandardSamBaLink& link) : link_(link) {}

    ErrorCode read(std::uint32_t address, std::uint32_t& value);
    ErrorCode write(std::uint32_t address, std::uint32_t value);
    ErrorCode setBits(std::uint32_t address, std::uint32_t bits);
    ErrorCode clearBits(std::uint32_t address, std::uint32_t bits);
    ErrorCode replaceBits(std::uint32_t address, std::uint32_t mask, std::uint32_t value);
    // Reads until all bits are set; logs and gives "Operation timeout" when
    // they are not set within kPollDeadline.
    ErrorCode poll(std::uint32_t address, std::uint32_t bits);
    static void pause(std::uint32_t microseconds);

    // Runs the steps in order; the first failure ends the sequence.
    ErrorCode run(std::span<const RegisterStep> steps);
    // Reads address first: when it already holds value, the set-up was done
    // before and the steps are skipped.
    ErrorCode runUnlessSet(std::uint32_t address, std::uint32_t value, std::span<const RegisterStep> steps);

    // Deadline used by poll (tests shorten it).
    void setPollDeadline(std::chrono::milliseconds deadline) { pollDeadline_ = deadline; }

private:
    StandardSamBaLink& link_;
    std::chrono::milliseconds pollDeadline_ = kPollDeadline;
};

// DDR controller commands write the mode, touch RAM, then let it settle.
// External RAM: EBI chip select 1 (SAM9G20) and the DDR chip select
// (SAMA5D3, SAMA5D2) at 0x20000000, the datasheets' memory maps.
inline constexpr std::uint32_t kDdrRamBase = 0x20000000;
