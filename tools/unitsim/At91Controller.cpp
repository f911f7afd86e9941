#include "tools/unitsim/At91Controller.h"

#include <cstring>

namespace {

using K = At91ControllerKind;
using R = SimAppletRole;

constexpr SimAppletImage kImages[] = {
    {K::Sam9G20, SecureRom::None, R::Flash, 0x20000000, 15760, "sam9g20-norflash"},
    {K::SamA5D3, SecureRom::None, R::Flash, 0x00300000, 37768, "sama5d3-serialflash"},
    {K::SamA5D3, SecureRom::None, R::Reset, 0x00300000, 12900, "sama5d3-reset"},
    {K::SamA5D2, SecureRom::None, R::Lowlevel, 0x00220000, 18856, "sama5d2-lowlevel"},
    {K::SamA5D2, SecureRom::None, R::InternalRc, 0x00220000, 18216, "sama5d2-internalrc"},
    {K::SamA5D2, SecureRom::None, R::BootConfig, 0x00220000, 21032, "sama5d2-bootconfig"},
    {K::SamA5D2, SecureRom::None, R::Flash, 0x00220000, 42440, "sama5d2-serialflash"},
    {K::SamA5D2, SecureRom::None, R::Reset, 0x00220000, 13608, "sama5d2-reset"},
    {K::SamA5D2Secure, SecureRom::Newer, R::Lowlevel, 0x00220000, 16704, "sama5d2-secure-new-lowlevel"},
    {K::SamA5D2Secure, SecureRom::Newer, R::InternalRc, 0x00220000, 15744, "sama5d2-secure-new-internalrc"},
    {K::SamA5D2Secure, SecureRom::Newer, R::BootConfig, 0x00220000, 18624, "sama5d2-secure-new-bootconfig"},
    {K::SamA5D2Secure, SecureRom::Newer, R::Flash, 0x00220000, 37792, "sama5d2-secure-new-serialflash"},
    {K::SamA5D2Secure, SecureRom::Newer, R::Reset, 0x00220000, 11904, "sama5d2-secure-new-reset"},
    {K::SamA5D2Secure, SecureRom::Older, R::Lowlevel, 0x00220000, 16704, "sama5d2-secure-old-lowlevel"},
    {K::SamA5D2Secure, SecureRom::Older, R::InternalRc, 0x00220000, 15744, "sama5d2-secure-old-internalrc"},
    {K::SamA5D2Secure, SecureRom::Older, R::BootConfig, 0x00220000, 18624, "sama5d2-secure-old-bootconfig"},
    {K::SamA5D2Secure, SecureRom::Older, R::Flash, 0x00220000, 37792, "sama5d2-secure-old-serialflash"},
    {K::SamA5D2Secure, SecureRom::Older, R::Reset, 0x00220000, 11904, "sama5d2-secure-old-reset"},
};

// Pin groups as each controller's hardware id decoding reads them.
constexpr At91ControllerInfo kControllers[] = {
    {K::Sam9G20, "sam9g20", 0xFFFFF240, 0x019905A0,
     {{{0xFFFFF83C, {{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 4}, {6, 5}, {7, 6}}}, 7}}}, 1, 0xFFFFFC68,
     0x20010000},
    {K::SamA5D3, "sama5d3", 0xFFFFEE40, 0x8A5C07C0,
     {{{0xFFFFFA3C, {{{3, 0}, {5, 1}, {6, 2}, {13, 3}, {15, 4}, {11, 5}, {7, 6}, {10, 7}}}, 8}}}, 1,
     0xFFFFFC68, 0x00310000},
    {K::SamA5D2, "sama5d2", 0xFC069000, 0x8A5C08C0,
     {{{0xFC038048, {{{7, 0}, {6, 1}, {9, 2}, {8, 3}, {10, 5}}}, 5},
       {0xFC038088, {{{6, 4}, {5, 6}}}, 2},
       {0xFC0380C8, {{{23, 7}}}, 1}}},
     3, 0, 0x00230000},
    {K::SamA5D2Secure, "sama5d2-secure", 0, 0, {}, 0, 0, 0x00230000},
};

constexpr char kMarker[] = "MIRAMEND STAND-IN IMAGE\nname=";

}  // namespace

const At91ControllerInfo& controllerInfo(At91ControllerKind kind)
{
    for (const At91ControllerInfo& info : kControllers)
        if (info.kind == kind)
            return info;
    return kControllers[0];
}

std::optional<At91ControllerKind> controllerKindFromName(std::string_view name)
{
    for (const At91ControllerInfo& info : kControllers)
        if (name == info.name)
            return info.kind;
    return std::nullopt;
}

std::span<const SimAppletImage> simAppletImages()
{
    return kImages;
}

std::string standInMarkerId(const std::uint8_t* image, std::size_t size)
{
    const std::size_t markerLength = sizeof(kMarker) - 1;
    if (image == nullptr || size < markerLength || std::memcmp(image, kMarker, markerLength) != 0)
        return {};
    std::string id;
    for (std::size_t i = markerLength; i < size && i < markerLength + 64 && image[i] != '\n'; ++i)
        id.push_back(static_cast<char>(image[i]));
    return id;
}

const SimAppletImage* recogniseApplet(At91ControllerKind kind, std::optional<std::uint32_t> loadAddress,
                                      std::uint32_t size, const std::string& markerId)
{
    const SimAppletImage* first = nullptr;
    int candidates = 0;
    for (const SimAppletImage& image : kImages) {
        if (image.kind != kind || image.size != size)
            continue;
        if (loadAddress && image.loadAddress != *loadAddress)
            continue;
        if (!markerId.empty() && markerId == image.markerId)
            return &image;
        if (first == nullptr)
            first = &image;
        ++candidates;
    }
    if (candidates == 1)
        return first;
    // Equal sizes and no marker that names one of them: a real image of
    // either generation, taken as the first.
    return markerId.empty() ? first : nullptr;
}
