// SAMA5D3 units on the standard monitor: serial flash and reset applets
// running from internal SRAM.
#pragma once

#include "hardware/At91Hardware.h"
#include "hardware/RegisterAccess.h"

#include <memory>

class SamA5D3Hardware : public At91Hardware {
public:
    static constexpr std::uint32_t kChipIdRegister = 0xFFFFEE40;
    static constexpr std::uint32_t kChipId = 0x8A5C07C0;

    // False when talking to the unit or bringing it up failed; true
    // otherwise, with holder set only for a SAMA5D3 that came up.
    static bool probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel);

    explicit SamA5D3Hardware(StandardSamBaLink& link);

    bool readRam(MemoryArea& area, const DataSink& sink) override;

    bool initialize(std::uint32_t traceLevel);
    ErrorCode readHardwareId(std::uint8_t& id);
    ErrorCode initClock();
    ErrorCode initDdr2();

    RegisterAccess& registers() { return registers_; }

private:
    StandardSamBaLink& link_;
    RegisterAccess registers_;
};
