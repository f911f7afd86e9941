#include "tools/unitsim/FlashModel.h"
#include "tests/support/FileContents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

class FlashModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/miramend-flash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/flash.bin";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    std::vector<std::uint8_t> file() { return fileBytes(path_); }

    std::string directory_;
    std::string path_;
};

TEST_F(FlashModelTest, BehavesLikeNorFlashInAFile)
{
    FlashModel flash;
    ASSERT_TRUE(flash.open(path_, 8192, true));
    EXPECT_EQ(file(), std::vector<std::uint8_t>(8192, 0xFF));

    const std::uint8_t first[] = {0xF0, 0x0F, 0x55};
    ASSERT_TRUE(flash.program(100, first, 3));
    // Without an erase, programming can only clear bits.
    const std::uint8_t second[] = {0x0F, 0xFF, 0xAA};
    ASSERT_TRUE(flash.program(100, second, 3));
    ASSERT_TRUE(flash.sync());
    auto bytes = file();
    EXPECT_EQ(bytes[100], 0x00);
    EXPECT_EQ(bytes[101], 0x0F);
    EXPECT_EQ(bytes[102], 0x00);
    EXPECT_EQ(flash.statistics().damagedBytes, 3u);

    ASSERT_TRUE(flash.erase(0, 4096));
    ASSERT_TRUE(flash.program(100, second, 3));
    ASSERT_TRUE(flash.sync());
    bytes = file();
    EXPECT_EQ(bytes[100], 0x0F);
    EXPECT_EQ(bytes[102], 0xAA);

    // Out of range: nothing happens.
    EXPECT_FALSE(flash.erase(4096, 4097));
    EXPECT_FALSE(flash.program(8190, first, 3));
    std::uint8_t out[3];
    EXPECT_FALSE(flash.read(8190, out, 3));
}

TEST_F(FlashModelTest, KeepsContentsAcrossRunsUnlessAskedNot)
{
    {
        FlashModel flash;
        ASSERT_TRUE(flash.open(path_, 4096, true));
        const std::uint8_t data[] = {1, 2, 3};
        ASSERT_TRUE(flash.program(0, data, 3));
    }
    {
        FlashModel flash;
        ASSERT_TRUE(flash.open(path_, 8192, true));  // grown part starts erased
        EXPECT_EQ(flash.data()[1], 2);
        EXPECT_EQ(flash.data()[5000], 0xFF);
    }
    FlashModel flash;
    ASSERT_TRUE(flash.open(path_, 4096, false));
    EXPECT_EQ(flash.data()[1], 0xFF);
}

TEST_F(FlashModelTest, TimingModelCountsBlocksAndPages)
{
    FlashModel flash;
    ASSERT_TRUE(flash.open(path_, 0x30000, true));
    FlashModel::Timing timing;
    timing.pageProgram = std::chrono::microseconds(1);
    timing.sectorErase = std::chrono::microseconds(10);
    timing.blockErase = std::chrono::microseconds(100);
    flash.setTiming(timing);
    ASSERT_TRUE(flash.erase(0xF000, 0x12000));  // one sector, one block, one sector
    EXPECT_EQ(flash.statistics().modelledBusyTime, std::chrono::microseconds(120));
    std::vector<std::uint8_t> data(600, 0);
    ASSERT_TRUE(flash.program(0x10080, data.data(), 600));  // touches pages 0x100 to 0x102
    EXPECT_EQ(flash.statistics().modelledBusyTime, std::chrono::microseconds(123));
}

// Each erase costs the largest unit that is aligned and fits; a part whose
// only unit is a large sector pays a whole sector for a smaller erase. The
// worst-case profiles keep the datasheets' maxima in that shape (scaled down
// a thousandfold here, so the test does not sleep through them).
TEST_F(FlashModelTest, EraseCostsTheLargestFittingUnit)
{
    const auto scaled = [](FlashModel::Timing timing) {
        timing.pageProgram /= 1000;
        timing.sectorErase /= 1000;
        timing.halfBlockErase /= 1000;
        timing.blockErase /= 1000;
        return timing;
    };
    struct Case {
        const char* what;
        FlashModel::Timing timing;
        std::uint32_t offset;
        std::uint32_t length;
        std::chrono::microseconds busy;
    } cases[] = {
        // 4 KiB sector 400 us, 32 KiB block 1600 us, 64 KiB block 2000 us.
        {"SPI NOR, one 64 KiB block", scaled(FlashModel::Timing::worstSpiNor()), 0x10000, 0x10000,
         std::chrono::microseconds(2000)},
        {"SPI NOR, one 32 KiB block", scaled(FlashModel::Timing::worstSpiNor()), 0x18000, 0x8000,
         std::chrono::microseconds(1600)},
        {"SPI NOR, 32 KiB + 4 KiB + 4 KiB", scaled(FlashModel::Timing::worstSpiNor()), 0x8000, 0xA000,
         std::chrono::microseconds(2400)},
        // One 128 KiB sector 3500 us, whatever part of it is erased.
        {"parallel NOR, 64 KiB of a sector", scaled(FlashModel::Timing::worstParallelNor()), 0x20000, 0x10000,
         std::chrono::microseconds(3500)},
        {"parallel NOR, one whole sector", scaled(FlashModel::Timing::worstParallelNor()), 0x20000, 0x20000,
         std::chrono::microseconds(3500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashModel flash;
        ASSERT_TRUE(flash.open(path_, 0x40000, true));
        flash.setTiming(c.timing);
        ASSERT_TRUE(flash.erase(c.offset, c.length));
        EXPECT_EQ(flash.statistics().modelledBusyTime, c.busy);
    }
}

}  // namespace

namespace {

// A part with 128 KiB sectors, as the SAM9G20 boards' parallel NOR: any
// erase wipes every whole sector it touches, as the chip's sector erase
// does, and counts what it wiped.
TEST_F(FlashModelTest, AnEraseWipesEveryWholeSectorItTouches)
{
    constexpr std::uint32_t kSector = 128 * 1024;
    struct Case {
        const char* what;
        std::uint32_t offset, length;
        std::uint32_t wipedFrom, wipedTo;
    };
    const Case cases[] = {
        {"one whole sector", kSector, kSector, kSector, 2 * kSector},
        {"64 KiB inside a sector", kSector + 0x10000, 0x10000, kSector, 2 * kSector},
        {"4 KiB at a sector's start", 2 * kSector, 4096, 2 * kSector, 3 * kSector},
        {"across a sector boundary", kSector - 4096, 8192, 0, 2 * kSector},
        {"the last bytes of the part", 4 * kSector - 1, 1, 3 * kSector, 4 * kSector},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashModel flash;
        ASSERT_TRUE(flash.open(path_, 4 * kSector, false));
        flash.setSectorSize(kSector);
        const std::vector<std::uint8_t> zeros(4 * kSector, 0x00);
        ASSERT_TRUE(flash.program(0, zeros.data(), 4 * kSector));
        ASSERT_TRUE(flash.erase(c.offset, c.length));
        for (std::uint32_t at = 0; at < 4 * kSector; at += 4096) {
            const bool wiped = at >= c.wipedFrom && at < c.wipedTo;
            ASSERT_EQ(flash.data()[at], wiped ? 0xFF : 0x00) << "at 0x" << std::hex << at;
            ASSERT_EQ(flash.data()[at + 4095], wiped ? 0xFF : 0x00) << "at 0x" << std::hex << at + 4095;
        }
        EXPECT_EQ(flash.statistics().bytesErased, c.wipedTo - c.wipedFrom);
        flash.close();
    }
}

}  // namespace
