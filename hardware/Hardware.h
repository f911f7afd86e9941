// What the recovery driver holds for the connected unit: its board record,
// flash geometry, RAM size, and flash and RAM access.
#pragma once

#include "base/ErrorCode.h"
#include "base/Types.h"
#include "hardware/FlashInfo.h"
#include "hardware/HardwareDescription.h"
#include "hardware/MemoryArea.h"

#include <cstdint>

class Hardware {
public:
    Hardware() = default;
    Hardware(const Hardware&) = delete;
    Hardware& operator=(const Hardware&) = delete;
    virtual ~Hardware();

    virtual bool flashInfo(FlashInfo& info) = 0;
    virtual bool eraseFlash(MemoryArea& area, const EraseProgress& progress) = 0;
    virtual bool writeFlash(MemoryArea& area, const DataSource& source) = 0;
    virtual bool readFlash(MemoryArea& area, const DataSink& sink) = 0;
    // The area's offset is relative to the start of RAM.
    virtual bool readRam(MemoryArea& area, const DataSink& sink) = 0;
    virtual bool restart() = 0;
    virtual std::uint32_t ramSize() const = 0;
    virtual bool usesSamBa() const = 0;
    // Whether flash must be erased before it is written.
    virtual bool requiresErase() const = 0;
    // Variant the "at91bootstrap" / "tiboot3" partition must carry, -1 for none.
    virtual std::int32_t at91bootstrapVariant() const = 0;
    virtual std::int32_t tiboot3Variant() const = 0;

    // Looks the id up in the board table and keeps a copy of its record.
    bool setHardwareId(std::uint8_t id, bool fromAlternateStorage);
    const HardwareDescription& description() const { return description_; }

    ErrorCode checkRamRange(std::uint32_t start, std::uint32_t length) const;
    static ErrorCode checkFlashRange(const FlashInfo& info, std::uint32_t start, std::uint32_t length,
                                     bool forErase);
    // Largest erase size that starts at start and fits into length.
    static ErrorCode findEraseBlock(const FlashInfo& info, std::uint32_t start, std::uint32_t length,
                                    std::uint32_t& size);

protected:
    HardwareDescription description_{};  // all zero until setHardwareId succeeds
};
