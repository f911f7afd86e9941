#include "dfu/DfuBootloaders.h"

bool dfuBootloaderImage(std::string_view id, const std::uint8_t*& data, std::uint32_t& size, bool& standIn);

const char* socTypeName(std::int32_t socType)
{
    switch (socType) {
    case static_cast<std::int32_t>(SocType::Gp):
        return "AM62 GP (secure boot not supported)";
    case static_cast<std::int32_t>(SocType::HsFs):
        return "AM62 HS-FS (secure boot disabled)";
    case static_cast<std::int32_t>(SocType::HsSe):
        return "AM62 HS-SE (secure boot enabled)";
    default:
        return "UNKNOWN";
    }
}

const char* secureKeyOwnerName(std::int32_t keyIndex)
{
    switch (keyIndex) {
    case 0:
        return "KTR";
    case 1:
        return "Brightline";
    default:
        return "UNKNOWN";
    }
}

bool chooseBootloader(SocType socType, std::int32_t keyIndex, bool keyKnown, bool forceSecureBoot,
                      BootloaderImage& image)
{
    std::string_view id;
    if (socType == SocType::HsFs)
        id = forceSecureBoot ? kBootloaderHsFsOtp : kBootloaderHsFs;
    else if (socType == SocType::HsSe && keyKnown && keyIndex == 0)
        id = kBootloaderHsSeKey0;
    else if (socType == SocType::HsSe && keyKnown && keyIndex == 1)
        id = kBootloaderHsSeKey1;
    else
        return false;
    image = {};
    image.id = id;
    return dfuBootloaderImage(id, image.data, image.size, image.standIn);
}
