// Units reached through a SAM-BA monitor: flash access through a flash
// applet, restart through a reset applet.
#pragma once

#include "hardware/FlashApplet.h"
#include "hardware/Hardware.h"
#include "hardware/ResetApplet.h"

#include <memory>

class StandardSamBaLink;

class At91Hardware : public Hardware {
public:
    ~At91Hardware() override;

    bool flashInfo(FlashInfo& info) override;
    bool eraseFlash(MemoryArea& area, const EraseProgress& progress) override;
    bool writeFlash(MemoryArea& area, const DataSource& source) override;
    bool readFlash(MemoryArea& area, const DataSink& sink) override;
    bool readRam(MemoryArea& area, const DataSink& sink) override;
    bool restart() override;
    std::uint32_t ramSize() const override { return description_.ramSize(); }
    bool usesSamBa() const override { return true; }
    bool requiresErase() const override { return true; }
    std::int32_t at91bootstrapVariant() const override { return -1; }
    std::int32_t tiboot3Variant() const override { return -1; }

    FlashApplet* flashApplet() const { return flashApplet_.get(); }
    ResetApplet* resetApplet() const { return resetApplet_.get(); }

    // Largest piece of one RAM read.
    static constexpr std::uint32_t kRamReadChunk = 0x40000;
    // RAM starts here on every AT91 controller handled.
    static constexpr std::uint32_t kRamBase = 0x20000000;

protected:
    At91Hardware() = default;

    // Reads unit RAM (offset relative to its start) over the standard link.
    bool readRamThroughLink(StandardSamBaLink& link, std::uint32_t start, std::uint32_t length,
                            const DataSink& sink);

    // Declared in this order so that the reset applet goes first.
    std::unique_ptr<FlashApplet> flashApplet_;
    std::unique_ptr<ResetApplet> resetApplet_;

private:
    bool noFlashApplet() const;
};
