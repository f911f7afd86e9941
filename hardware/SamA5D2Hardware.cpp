#include "hardware/SamA5D2Hardware.h"

#include "base/diag_api.h"

SamA5D2Hardware::~SamA5D2Hardware() = default;

bool SamA5D2Hardware::createApplets(AppletTarget target, std::uint32_t consoleSelector,
                                    std::uint32_t traceLevel)
{
    const AppletImage* internalRc = findAppletImage(target, AppletKind::InternalRc);
    const AppletImage* lowlevel = findAppletImage(target, AppletKind::Lowlevel);
    const AppletImage* bootConfig = findAppletImage(target, AppletKind::BootConfig);
    const AppletImage* flash = findAppletImage(target, AppletKind::SerialFlash);
    const AppletImage* reset = findAppletImage(target, AppletKind::Reset);
    if (!internalRc || !lowlevel || !bootConfig || !flash || !reset) {
        LOG_ERROR("No applet images for SAMA5D2");
        return false;
    }
    internalRcApplet_ = std::make_unique<InternalRcApplet>(link_, *internalRc, consoleSelector, traceLevel);
    lowlevelApplet_ = std::make_unique<LowlevelApplet>(link_, *lowlevel, consoleSelector, traceLevel);
    bootConfigApplet_ = std::make_unique<BootConfigApplet>(link_, *bootConfig, consoleSelector, traceLevel);
    // SPI controller 1, I/O set 1, chip select 0, 50 MHz.
    flashApplet_ = std::make_unique<FlashApplet>(link_, *flash, consoleSelector, traceLevel,
                                                 std::array<std::uint32_t, 4>{1, 1, 0, 50000000});
    resetApplet_ = std::make_unique<ResetApplet>(link_, *reset, consoleSelector, traceLevel);
    return true;
}

bool SamA5D2Hardware::writeBootConfig(std::uint32_t index, std::uint32_t value)
{
    if (index != kBootConfigFuses)
        return bootConfigApplet_->writeBootConfig(index, value);
    if (!internalRcApplet_->initialize())
        return false;
    const bool written = bootConfigApplet_->writeBootConfig(index, value);
    // The clocks must come back even when the write failed.
    const bool restored = lowlevelApplet_->initialize();
    return written && restored;
}

bool SamA5D2Hardware::ensureExternalMemoryBoot()
{
    std::uint32_t fuses = 0;
    if (!bootConfigApplet_->readBootConfig(kBootConfigFuses, fuses))
        return false;
    if (fuses & kFuseExternalMemoryBoot) {
        LOG_DEBUG("External memory boot fuse is enabled");
    } else {
        LOG_INFO("External memory boot fuse is disabled; enabling ...");
        if (!writeBootConfig(kBootConfigFuses, kFuseExternalMemoryBoot))
            return false;
    }
    return lowlevelApplet_->initialize();
}
