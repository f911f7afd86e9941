// The board description table: one record per known board, chosen by the
// unit's 8-bit hardware id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Flash layout texts: size@offset(name) items separated by ",".
inline constexpr const char* kLayoutTextA =
    "0x00d80000@0x00040000(root),0x00200000@0x00dc0000(flashdisk),0x00040000@0x00000000(u-boot),"
    "0x00040000@0x00fc0000(fab)";
inline constexpr const char* kLayoutTextB =
    "0x01a80000@0x00100000(root),0x00400000@0x01b80000(flashdisk),0x00100000@0x00000000(u-boot),"
    "0x00040000@0x01fc0000(fab)";
inline constexpr const char* kLayoutTextC =
    "0x01b60000@0x00060000(root),0x00400000@0x01bc0000(flashdisk),0x00050000@0x00010000(u-boot),"
    "0x00040000@0x01fc0000(fab),0x00010000@0x00000000(at91bootstrap)";
inline constexpr const char* kLayoutTextD =
    "0x017c0000@0x00200000(root),0x00600000@0x019c0000(flashdisk),0x00180000@0x00080000(u-boot),"
    "0x00040000@0x01fc0000(fab),0x00080000@0x00000000(tiboot3)";
inline constexpr const char* kLayoutTextE =
    "0x031c0000@0x00200000(root),0x00c00000@0x033c0000(flashdisk),0x00180000@0x00080000(u-boot),"
    "0x00040000@0x03fc0000(fab),0x00080000@0x00000000(tiboot3)";

// Bits of the flags word that give the RAM size.
inline constexpr std::uint32_t kBoardFlagRam256MiB = 0x00010000;
inline constexpr std::uint32_t kBoardFlagRam128MiB = 0x00000008;

struct HardwareDescription {
    std::uint32_t id = 0;             // hardware id in the low byte
    std::uint32_t flags = 0;          // RAM size bits; the rest is not interpreted
    std::uint32_t platformIndex = 0;  // 0 to 3
    std::uint32_t flashSizeMiB = 0;
    const char* layoutText = nullptr;  // nullptr until a record is chosen
    std::uint32_t ubootVariant = 0;
    std::uint16_t bundleFamily = 0;
    std::uint16_t bundleBoard = 0;
    std::uint32_t reserved[29] = {};  // carried along, not interpreted

    // RAM bytes from the flags: 256, 128 or 64 MiB.
    std::uint32_t ramSize() const;
};

// All records in table order.
std::span<const HardwareDescription> hardwareDescriptions();
// First record whose id byte equals id; nullptr when none.
const HardwareDescription* findHardwareDescription(std::uint8_t id);
