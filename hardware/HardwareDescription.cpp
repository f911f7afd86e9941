#include "hardware/HardwareDescription.h"

#include <array>

namespace {

constexpr std::uint32_t kRam64 = 0;
constexpr std::uint32_t kRam128 = kBoardFlagRam128MiB;
constexpr std::uint32_t kRam256 = kBoardFlagRam256MiB;

constexpr HardwareDescription board(std::uint32_t id, std::uint32_t flags, std::uint32_t platformIndex,
                                    std::uint32_t flashSizeMiB, const char* layoutText,
                                    std::uint32_t ubootVariant, std::uint16_t bundleFamily,
                                    std::uint16_t bundleBoard)
{
    HardwareDescription record;
    record.id = id;
    record.flags = flags;
    record.platformIndex = platformIndex;
    record.flashSizeMiB = flashSizeMiB;
    record.layoutText = layoutText;
    record.ubootVariant = ubootVariant;
    record.bundleFamily = bundleFamily;
    record.bundleBoard = bundleBoard;
    return record;
}

// Searched from first to last; the first record with the id wins.
constexpr std::array kBoards{
    board(0x00, kRam64, 0, 16, kLayoutTextA, 0, 1, 10),
    board(0x21, kRam64, 0, 16, kLayoutTextA, 0, 1, 11),
    board(0x31, kRam64, 0, 16, kLayoutTextA, 0, 1, 11),
    board(0x64, kRam64, 0, 16, kLayoutTextA, 0, 1, 12),
    board(0x74, kRam64, 0, 16, kLayoutTextA, 0, 1, 12),
    board(0x01, kRam64, 0, 16, kLayoutTextA, 0, 1, 13),
    board(0x03, kRam64, 0, 16, kLayoutTextA, 0, 1, 13),
    board(0x04, kRam128, 0, 16, kLayoutTextA, 0, 1, 14),
    board(0x10, kRam128, 0, 16, kLayoutTextA, 15, 2, 20),
    board(0x11, kRam128, 0, 16, kLayoutTextA, 15, 2, 22),
    board(0x12, kRam128, 0, 16, kLayoutTextA, 15, 2, 21),
    board(0x23, kRam128, 0, 16, kLayoutTextA, 15, 2, 40),
    board(0x15, kRam128, 0, 16, kLayoutTextA, 16, 2, 31),
    board(0x1E, kRam128, 0, 16, kLayoutTextA, 16, 2, 38),
    board(0x1F, kRam128, 0, 16, kLayoutTextA, 16, 2, 39),
    board(0x14, kRam64, 0, 16, kLayoutTextA, 16, 2, 30),
    board(0x16, kRam64, 0, 16, kLayoutTextA, 16, 2, 32),
    board(0x18, kRam128, 1, 32, kLayoutTextB, 16, 2, 34),
    board(0x19, kRam128, 1, 32, kLayoutTextB, 16, 2, 35),
    board(0x17, kRam128, 1, 32, kLayoutTextB, 16, 2, 33),
    board(0x22, kRam128, 1, 32, kLayoutTextB, 16, 2, 43),
    board(0x24, kRam128, 1, 32, kLayoutTextB, 16, 2, 44),
    board(0x20, kRam128, 1, 32, kLayoutTextB, 16, 2, 42),
    board(0x1A, kRam256, 2, 32, kLayoutTextC, 17, 2, 36),
    board(0x1D, kRam256, 2, 32, kLayoutTextC, 17, 2, 41),
    board(0x27, kRam256, 2, 32, kLayoutTextC, 17, 2, 46),
    board(0x1C, kRam256, 2, 32, kLayoutTextC, 17, 2, 37),
    board(0x25, kRam64, 3, 32, kLayoutTextD, 23, 3, 45),
    board(0x2A, kRam64, 3, 32, kLayoutTextD, 23, 3, 49),
    board(0x2B, kRam64, 3, 32, kLayoutTextD, 23, 3, 51),
    board(0x2C, kRam64, 3, 32, kLayoutTextD, 23, 3, 50),
    board(0x29, kRam64, 3, 32, kLayoutTextD, 23, 3, 48),
    board(0x28, kRam64, 3, 64, kLayoutTextE, 23, 3, 47),
};
static_assert(kBoards.size() == 33);

}  // namespace

std::uint32_t HardwareDescription::ramSize() const
{
    if (flags & kBoardFlagRam256MiB)
        return 0x10000000;
    if (flags & kBoardFlagRam128MiB)
        return 0x08000000;
    return 0x04000000;
}

std::span<const HardwareDescription> hardwareDescriptions()
{
    return kBoards;
}

const HardwareDescription* findHardwareDescription(std::uint8_t id)
{
    for (const HardwareDescription& record : kBoards)
        if ((record.id & 0xFF) == id)
            return &record;
    return nullptr;
}
