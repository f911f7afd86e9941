// SAMA5D2 in standard boot mode: full register access through the monitor.
#pragma once

#include "hardware/RegisterAccess.h"
#include "hardware/SamA5D2Hardware.h"

#include <memory>

class StandardSamBaLink;

class StandardSamA5D2Hardware : public SamA5D2Hardware {
public:
    static constexpr std::uint32_t kChipIdRegister = 0xFC069000;
    static constexpr std::uint32_t kChipId = 0x8A5C08C0;

    // False when talking to the unit or bringing it up failed; true
    // otherwise, with holder set only for a SAMA5D2 that came up.
    static bool probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel);

    explicit StandardSamA5D2Hardware(StandardSamBaLink& link);

    bool readRam(MemoryArea& area, const DataSink& sink) override;
    std::int32_t at91bootstrapVariant() const override { return 18; }

    bool initialize(std::uint32_t traceLevel);
    ErrorCode readHardwareId(std::uint8_t& id);
    ErrorCode initMatrix();
    ErrorCode initDdr2();
    ErrorCode initDdr3();

    RegisterAccess& registers() { return registers_; }

private:
    StandardSamBaLink& standardLink_;
    RegisterAccess registers_;
};
