/*
 * Joins a fixed table of controllers, applet kinds and load addresses with the generated image
 * bytes, and looks up entries by controller and kind. The joined array is built on the first
 * lookup and kept for the rest of the run, so returned pointers stay valid. Table and array share
 * one index, which lets the search match on the table and return from the array.
 */
#include "hardware/AppletImage.h"

#include <array>
#include <string_view>

// Generated from hardware/applets/AppletImages.cmake.
bool appletImageData(std::string_view id, const std::uint8_t*& data, std::uint32_t& size, bool& standIn);

namespace {

struct AppletImageRecord {
    AppletTarget target;
    AppletKind kind;
    const char* id;
    std::uint32_t loadAddress;
};

constexpr std::uint32_t kSdram = 0x20000000;
constexpr std::uint32_t kSamA5D3Sram = 0x00300000;
constexpr std::uint32_t kSamA5D2Sram = 0x00220000;

// Each pair of target and kind occurs once, so the order of rows does not affect a lookup. A new
// row needs an id that the generated lookup knows, or it is never found.
constexpr AppletImageRecord kRecords[] = {
    {AppletTarget::Sam9G20, AppletKind::NorFlash, "sam9g20-norflash", kSdram},
    {AppletTarget::SamA5D3, AppletKind::SerialFlash, "sama5d3-serialflash", kSamA5D3Sram},
    {AppletTarget::SamA5D3, AppletKind::Reset, "sama5d3-reset", kSamA5D3Sram},
    {AppletTarget::SamA5D2, AppletKind::Lowlevel, "sama5d2-lowlevel", kSamA5D2Sram},
    {AppletTarget::SamA5D2, AppletKind::InternalRc, "sama5d2-internalrc", kSamA5D2Sram},
    {AppletTarget::SamA5D2, AppletKind::BootConfig, "sama5d2-bootconfig", kSamA5D2Sram},
    {AppletTarget::SamA5D2, AppletKind::SerialFlash, "sama5d2-serialflash", kSamA5D2Sram},
    {AppletTarget::SamA5D2, AppletKind::Reset, "sama5d2-reset", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureNewRom, AppletKind::Lowlevel, "sama5d2-secure-new-lowlevel", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureNewRom, AppletKind::InternalRc, "sama5d2-secure-new-internalrc", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureNewRom, AppletKind::BootConfig, "sama5d2-secure-new-bootconfig", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureNewRom, AppletKind::SerialFlash, "sama5d2-secure-new-serialflash", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureNewRom, AppletKind::Reset, "sama5d2-secure-new-reset", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureOldRom, AppletKind::Lowlevel, "sama5d2-secure-old-lowlevel", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureOldRom, AppletKind::InternalRc, "sama5d2-secure-old-internalrc", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureOldRom, AppletKind::BootConfig, "sama5d2-secure-old-bootconfig", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureOldRom, AppletKind::SerialFlash, "sama5d2-secure-old-serialflash", kSamA5D2Sram},
    {AppletTarget::SamA5D2SecureOldRom, AppletKind::Reset, "sama5d2-secure-old-reset", kSamA5D2Sram},
};
constexpr std::size_t kRecordCount = sizeof(kRecords) / sizeof(kRecords[0]);

std::array<AppletImage, kRecordCount> buildImages()
{
    std::array<AppletImage, kRecordCount> images{};
    for (std::size_t i = 0; i < kRecordCount; ++i) {
        AppletImage& image = images[i];
        image.id = kRecords[i].id;
        image.loadAddress = kRecords[i].loadAddress;
        // The mailbox sits one 32-bit word into the image: an image loaded at 0x00220000 has its
        // mailbox at 0x00220004.
        image.mailboxAddress = kRecords[i].loadAddress + 4;
        // The result is not needed here: data starts as null, and an entry whose data is still
        // null is skipped by the search.
        appletImageData(image.id, image.data, image.size, image.standIn);
    }
    return images;
}

}  // namespace

const AppletImage* findAppletImage(AppletTarget target, AppletKind kind)
{
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::array<AppletImage, kRecordCount> images = buildImages();
    for (std::size_t i = 0; i < kRecordCount; ++i)
        if (kRecords[i].target == target && kRecords[i].kind == kind && images[i].data != nullptr)
            return &images[i];
    return nullptr;
}
