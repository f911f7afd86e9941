#include "app/FlashLayout.h"

#include "base/StringHelpers.h"
#include "hardware/Hardware.h"

namespace {

struct PlatformRecord {
    const char* name;
    std::uint16_t bundleCode;
};

constexpr PlatformRecord kPlatforms[] = {
    {"mira", 1},
    {"vesta", 1},
    {"quill", 2},
    {"quill_64", 3},
};

const PlatformRecord* platformOf(const Hardware& hardware)
{
    const std::uint32_t index = hardware.description().platformIndex;
    return index < std::size(kPlatforms) ? &kPlatforms[index] : nullptr;
}

std::int32_t variantOf(const Hardware& hardware, const std::string& name)
{
    if (name == "u-boot")
        return static_cast<std::int32_t>(hardware.description().ubootVariant);
    if (name == "at91bootstrap")
        return hardware.at91bootstrapVariant();
    if (name == "tiboot3")
        return hardware.tiboot3Variant();
    return 0;
}

}  // namespace

FlashLayout parseFlashLayout(const Hardware& hardware)
{
    FlashLayout layout;
    const char* text = hardware.description().layoutText;
    if (text == nullptr)
        return layout;
    const SplitText items{text, ",", 0};
    std::int32_t index = 0;
    for (auto item = items.first(); !item.done(); item = items.next(item), ++index) {
        FlashLayoutEntry entry;
        entry.index = index;
        std::string sizeText, offsetText, name;
        const SplitText parts{items.field(item), "@()", 0};
        std::uint32_t size = 0, offset = 0;
        if (scanFields(parts, &sizeText, &offsetText, &name) == 3 && parseNumber(size, sizeText, 16) &&
            parseNumber(offset, offsetText, 16)) {
            entry.name = name;
            entry.size = size;
            entry.offset = offset;
            entry.variant = variantOf(hardware, name);
        }
        layout.push_back(std::move(entry));
    }
    return layout;
}

std::string platformName(const Hardware& hardware)
{
    const PlatformRecord* p = platformOf(hardware);
    return p != nullptr ? p->name : "";
}

std::uint16_t platformBundleCode(const Hardware& hardware)
{
    const PlatformRecord* p = platformOf(hardware);
    return p != nullptr ? p->bundleCode : 0;
}

bool platformMatches(const std::string& filePlatform, const std::string& unitPlatform)
{
    if (filePlatform == "quill_combined")
        return unitPlatform == "quill" || unitPlatform == "quill_64";
    return filePlatform == unitPlatform;
}
