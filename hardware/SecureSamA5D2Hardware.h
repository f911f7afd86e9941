// SAMA5D2 in secure boot mode: only enciphered applets, no register access;
// the hardware id comes from the boot configuration word.
#pragma once

#include "hardware/SamA5D2Hardware.h"

#include <memory>
#include <string>

class SecureSamBaLink;

class SecureSamA5D2Hardware : public SamA5D2Hardware {
public:
    // False when talking to the unit or bringing it up failed; true
    // otherwise, with holder set only for a unit that came up.
    static bool probe(std::unique_ptr<Hardware>& holder, SecureSamBaLink& link, std::uint32_t traceLevel);

    // ROM generation from the monitor's version text ("v1.6 ..."); false
    // when the text names no version.
    static bool parseRomVersion(const std::string& versionText, bool& newerRom);
    // Hardware id of a boot configuration word masked with kBootWordMask.
    static bool hardwareIdFromBootWord(std::uint32_t maskedBootWord, std::uint8_t& id);
    static constexpr std::uint32_t kBootWordMask = 0x230FFF;

    SecureSamA5D2Hardware(SecureSamBaLink& link, bool newerRom);

    std::int32_t at91bootstrapVariant() const override;

    bool initialize(std::uint32_t traceLevel);
    bool newerRom() const { return newerRom_; }

private:
    const bool newerRom_;
};
