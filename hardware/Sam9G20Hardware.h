// SAM9G20 units on the standard monitor: NOR flash applet running from
// SDRAM, which the host brings up first.
#pragma once

#include "hardware/At91Hardware.h"
#include "hardware/RegisterAccess.h"

#include <memory>

class Sam9G20Hardware : public At91Hardware {
public:
    static constexpr std::uint32_t kChipIdRegister = 0xFFFFF240;
    static constexpr std::uint32_t kChipId = 0x019905A0;

    // False when talking to the unit or bringing it up failed; true
    // otherwise, with holder set only for a SAM9G20 that came up.
    static bool probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel);

    explicit Sam9G20Hardware(StandardSamBaLink& link);

    bool readRam(MemoryArea& area, const DataSink& sink) override;
    bool restart() override;

    bool initialize(std::uint32_t traceLevel);
    ErrorCode readHardwareId(std::uint8_t& id);
    ErrorCode initClock();
    ErrorCode initResetController();
    ErrorCode initExternalBusInterface();
    ErrorCode initSdram();

    RegisterAccess& registers() { return registers_; }

private:
    StandardSamBaLink& link_;
    RegisterAccess registers_;
};
