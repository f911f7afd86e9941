// What standard and secure SAMA5D2 units share: the boot-config, internal-RC
// and low-level applets and the rule that the unit must boot from external
// memory afterwards.
#pragma once

#include "hardware/At91Hardware.h"
#include "hardware/BootConfigApplet.h"
#include "hardware/InternalRcApplet.h"
#include "hardware/LowlevelApplet.h"

#include <memory>

class SamA5D2Hardware : public At91Hardware {
public:
    // Boot configuration indexes.
    static constexpr std::uint32_t kBootConfigBscr = 0;
    static constexpr std::uint32_t kBootConfigFuses = 5;
    // Fuse bits: boot from external memory; the fuse word is the boot word.
    static constexpr std::uint32_t kFuseExternalMemoryBoot = 0x40000;
    static constexpr std::uint32_t kFuseBootConfigInFuses = 0x400000;

    ~SamA5D2Hardware() override;

    // Fuse writes run on the internal RC oscillator and need the clocks set
    // up again afterwards.
    bool writeBootConfig(std::uint32_t index, std::uint32_t value);
    bool ensureExternalMemoryBoot();

    BootConfigApplet* bootConfigApplet() const { return bootConfigApplet_.get(); }
    InternalRcApplet* internalRcApplet() const { return internalRcApplet_.get(); }
    LowlevelApplet* lowlevelApplet() const { return lowlevelApplet_.get(); }

protected:
    explicit SamA5D2Hardware(SamBaLink& link) : link_(link) {}

    // Creates the five applets for the controller; false when an image is missing.
    bool createApplets(AppletTarget target, std::uint32_t consoleSelector, std::uint32_t traceLevel);

    // Declared in this order so that they go low-level, internal RC, boot config.
    std::unique_ptr<BootConfigApplet> bootConfigApplet_;
    std::unique_ptr<InternalRcApplet> internalRcApplet_;
    std::unique_ptr<LowlevelApplet> lowlevelApplet_;
    SamBaLink& link_;
};
