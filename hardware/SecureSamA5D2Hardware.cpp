#include "hardware/SecureSamA5D2Hardware.h"

#include "base/StringHelpers.h"
#include "base/diag_api.h"
#include "samba/SecureSamBaLink.h"

namespace {

struct SecureIdRecord {
    std::uint8_t id;
    std::uint32_t maskedBootWord;
};

// Searched in ascending id order. The boot configuration words are the
// boards' own choice; the mask 0x230FFF keeps their interface fields.
constexpr SecureIdRecord kSecureIds[] = {
    {0x1A, 0x000000},
    {0x1C, 0x200F3F},
    {0x1D, 0x210F3F},
    {0x27, 0x220F3F},
};

}  // namespace

SecureSamA5D2Hardware::SecureSamA5D2Hardware(SecureSamBaLink& link, bool newerRom)
    : SamA5D2Hardware(link), newerRom_(newerRom)
{
}

std::int32_t SecureSamA5D2Hardware::at91bootstrapVariant() const
{
    const bool board1C = (description_.id & 0xFF) == 0x1C;
    if (newerRom_)
        return board1C ? 22 : 20;
    return board1C ? 21 : 19;
}

bool SecureSamA5D2Hardware::parseRomVersion(const std::string& versionText, bool& newerRom)
{
    if (versionText.empty() || versionText[0] != 'v')
        return false;
    const std::size_t blank = versionText.find(' ', 1);
    const std::string_view number =
        std::string_view(versionText).substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (scanFields(SplitText{number, "."}, &major, &minor) != 2)
        return false;
    newerRom = major > 1 || (major == 1 && minor > 5);
    return true;
}

bool SecureSamA5D2Hardware::hardwareIdFromBootWord(std::uint32_t maskedBootWord, std::uint8_t& id)
{
    for (const SecureIdRecord& record : kSecureIds) {
        if (record.maskedBootWord == maskedBootWord) {
            id = record.id;
            return true;
        }
    }
    return false;
}

bool SecureSamA5D2Hardware::probe(std::unique_ptr<Hardware>& holder, SecureSamBaLink& link,
                                  std::uint32_t traceLevel)
{
    LOG_DEBUG("Probing for SAMA5D2 device in secure mode");
    bool newerRom = false;
    if (!parseRomVersion(link.versionText(), newerRom))
        return true;  // not a monitor we know
    LOG_INFO("Assuming SAMA5D2 device with %s ROM", newerRom ? "new" : "old");
    auto hardware = std::make_unique<SecureSamA5D2Hardware>(link, newerRom);
    if (!hardware->initialize(traceLevel))
        return false;
    holder = std::move(hardware);
    return true;
}

bool SecureSamA5D2Hardware::initialize(std::uint32_t traceLevel)
{
    const AppletTarget target = newerRom_ ? AppletTarget::SamA5D2SecureNewRom : AppletTarget::SamA5D2SecureOldRom;
    if (!createApplets(target, 0, traceLevel))
        return false;

    std::uint32_t fuses = 0;
    if (!bootConfigApplet_->readBootConfig(kBootConfigFuses, fuses))
        return false;
    std::uint32_t bootWord = fuses;
    if (!(fuses & kFuseBootConfigInFuses)) {
        std::uint32_t bscr = 0;
        if (!bootConfigApplet_->readBootConfig(kBootConfigBscr, bscr))
            return false;
        LOG_DEBUG("bcwFuses = 0x%08x", fuses);
        LOG_DEBUG("bscr = 0x%08x", bscr);
        if (!bootConfigApplet_->readBootConfig((bscr & 3) + 1, bootWord))
            return false;
    }
    LOG_DEBUG("bcw = 0x%08x", bootWord);

    std::uint8_t id = 0;
    const std::uint32_t masked = bootWord & kBootWordMask;
    if (!hardwareIdFromBootWord(masked, id)) {
        LOG_ERROR("No hardware id mapping for BCW bits 0x%08x", masked);
        return false;
    }
    if (!setHardwareId(id, true))
        return false;
    return ensureExternalMemoryBoot();
}
