#include "hardware/At91Hardware.h"
#include "tests/hardware/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class BareHardware : public At91Hardware {
public:
    BareHardware() = default;
};

TEST(BoardTable, HoldsAllBoardsWithTheirLayouts)
{
    const auto boards = hardwareDescriptions();
    ASSERT_EQ(boards.size(), 33u);
    std::set<std::string> layouts;
    for (const HardwareDescription& board : boards)
        layouts.insert(board.layoutText);
    EXPECT_EQ(layouts.size(), 5u);

    const HardwareDescription* last = findHardwareDescription(0x28);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->flashSizeMiB, 64u);
    EXPECT_STREQ(last->layoutText, kLayoutTextE);
    EXPECT_EQ(last->ubootVariant, 23u);
    EXPECT_EQ(last->bundleFamily, 3u);
    EXPECT_EQ(last->bundleBoard, 47u);
    EXPECT_EQ(last->platformIndex, 3u);

    const HardwareDescription* c = findHardwareDescription(0x1C);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->layoutText, kLayoutTextC);
    EXPECT_EQ(c->bundleBoard, 37u);
    EXPECT_EQ(findHardwareDescription(0x02), nullptr);
}

TEST(BoardTable, RamSizeFromFlags)
{
    struct Case {
        std::uint32_t flags;
        std::uint32_t ram;
    } cases[] = {
        {0, 0x04000000},
        {kBoardFlagRam128MiB, 0x08000000},
        {kBoardFlagRam256MiB, 0x10000000},
        {kBoardFlagRam256MiB | kBoardFlagRam128MiB, 0x10000000},
        {0xFFFEFFF7, 0x04000000},  // other bits mean nothing
    };
    for (const Case& c : cases) {
        HardwareDescription record;
        record.flags = c.flags;
        EXPECT_EQ(record.ramSize(), c.ram) << std::hex << c.flags;
    }
    struct IdCase {
        std::uint8_t id;
        std::uint32_t ram;
    } ids[] = {{0x00, 0x04000000}, {0x04, 0x08000000}, {0x18, 0x08000000}, {0x1A, 0x10000000}, {0x25, 0x04000000}};
    for (const IdCase& c : ids) {
        BareHardware hardware;
        ASSERT_TRUE(hardware.setHardwareId(c.id, false));
        EXPECT_EQ(hardware.ramSize(), c.ram) << int(c.id);
    }
}

TEST(BoardTable, SetHardwareIdLogsAndCopiesTheRecord)
{
    LogCapture log;
    BareHardware hardware;
    EXPECT_FALSE(hardware.setHardwareId(0x02, false));
    EXPECT_TRUE(log.contains("[ERR]:Unknown hardware ID 0x02"));
    EXPECT_EQ(hardware.description().layoutText, nullptr);

    EXPECT_TRUE(hardware.setHardwareId(0x1D, true));
    EXPECT_TRUE(log.contains("Hardware ID: 0x1d (read from alternate storage)"));
    EXPECT_EQ(hardware.description().id, 0x1Du);
    EXPECT_TRUE(hardware.setHardwareId(0x21, false));
    EXPECT_TRUE(log.contains("Hardware ID: 0x21\n"));
}

TEST(RangeChecks, RamRange)
{
    BareHardware hardware;
    ASSERT_TRUE(hardware.setHardwareId(0x00, false));  // 64 MiB
    const std::uint32_t ram = hardware.ramSize();
    struct Case {
        std::uint32_t start, length;
        ErrorCode expected;
    } cases[] = {
        {0, ram, 0},
        {ram, 0, 0},
        {ram + 1, 0, err::samba::kStartOutsideRam},
        {ram, 1, err::samba::kEndOutsideRam},
        {1, ram, err::samba::kEndOutsideRam},
        {0, 0xFFFFFFFF, err::samba::kEndOutsideRam},
        {0x100, ram - 0x100, 0},
        {0x100, 0xFFFFFF00, err::samba::kEndOutsideRam},  // the end wraps past 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(hardware.checkRamRange(c.start, c.length), c.expected) << std::hex << c.start << ":" << c.length;
}

TEST(RangeChecks, FlashRangeAndEraseBlocks)
{
    const FlashInfo info{256, 4096, 0x100000, {0x10000, 0x8000, 0x1000}};
    // Nearly the whole 32-bit space, so that start plus length can wrap.
    const FlashInfo huge{4096, 0xFFFFF, 0xFFFFF000, {0x10000, 0x1000}};
    struct Case {
        std::uint32_t start, length;
        bool forErase;
        ErrorCode expected;
        const FlashInfo* flash = nullptr;  // null: info
    } cases[] = {
        {0x100000, 0, false, 0},
        {0x100000, 0, true, err::samba::kSizeNotEraseMultiple},  // no block fits an empty range
        {0x100001, 0, false, err::samba::kStartOutsideFlash},
        {0xFFF00, 0x200, false, err::samba::kEndOutsideFlash},
        {0, 0x100001, false, err::samba::kEndOutsideFlash},
        {0x80, 0x100, false, err::samba::kNotPageAligned},
        {0x100, 0x3E7, false, 0},  // only the start must be page aligned
        {0x10000, 0x1800, true, err::samba::kSizeNotEraseMultiple},
        {0x10800, 0x1000, true, err::samba::kNotEraseAligned},
        {0x10000, 0x30000, true, 0},
        {0xF0000, 0x10000, true, 0},
        // Ends that wrap past 32 bits are outside, not small.
        {0x1000, 0xFFFFF000, false, err::samba::kEndOutsideFlash},
        {0x80000000, 0x80000000, false, err::samba::kEndOutsideFlash, &huge},
        {0x80000000, 0x7FFFF000, false, 0, &huge},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hardware::checkFlashRange(c.flash ? *c.flash : info, c.start, c.length, c.forErase), c.expected)
            << std::hex << c.start << ":" << c.length << (c.forErase ? " erase" : " write");

    struct BlockCase {
        std::uint32_t start, length;
        ErrorCode expected;
        std::uint32_t size;
    } blocks[] = {
        {0x11000, 0x10000, 0, 0x1000},  // not 32 KiB aligned
        {0x10000, 0x8000, 0, 0x8000},
        {0x10000, 0x10000, 0, 0x10000},
        {0x10800, 0x1000, err::samba::kNotEraseAligned, 0},
        {0x10000, 0x800, err::samba::kSizeNotEraseMultiple, 0},
    };
    for (const BlockCase& c : blocks) {
        std::uint32_t size = 0;
        EXPECT_EQ(Hardware::findEraseBlock(info, c.start, c.length, size), c.expected) << std::hex << c.start;
        if (c.expected == 0) {
            EXPECT_EQ(size, c.size) << std::hex << c.start;
        }
    }
    std::uint32_t size = 0;
    EXPECT_EQ(Hardware::findEraseBlock(FlashInfo{256, 16, 4096, {}}, 0, 4096, size), err::kInvalidArgument);
}

TEST(At91Hardware, WithoutAppletsRefusesFlashRamAndRestart)
{
    LogCapture log;
    BareHardware hardware;
    FlashInfo info;
    MemoryArea area;
    EXPECT_FALSE(hardware.flashInfo(info));
    EXPECT_FALSE(hardware.eraseFlash(area, nullptr));
    EXPECT_FALSE(hardware.readRam(area, nullptr));
    EXPECT_FALSE(hardware.restart());
    EXPECT_EQ(log.count("[ERR]:Accessing flash memory not supported for this device"), 2u);
    EXPECT_TRUE(log.contains("[ERR]:Accessing RAM not supported for this device"));
    EXPECT_TRUE(log.contains("[ERR]:Restarting not supported for this device"));
    EXPECT_TRUE(hardware.usesSamBa());
    EXPECT_TRUE(hardware.requiresErase());
    EXPECT_EQ(hardware.at91bootstrapVariant(), -1);
    EXPECT_EQ(hardware.tiboot3Variant(), -1);
}

}  // namespace
