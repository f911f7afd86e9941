#include "app/FirmwareStager.h"
#include "app/FlashLayout.h"
#include "base/Diag.h"
#include "tests/app/FakeHardware.h"
#include "tests/support/StderrCapture.h"
#include "tools/fwpack/BundleWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

PartitionHeader headerOf(std::uint32_t type, std::uint32_t subtype)
{
    PartitionHeader h{};
    const std::uint8_t t[4] = {std::uint8_t(type >> 24), std::uint8_t(type >> 16), std::uint8_t(type >> 8),
                               std::uint8_t(type)};
    const std::uint8_t s[4] = {std::uint8_t(subtype >> 24), std::uint8_t(subtype >> 16), std::uint8_t(subtype >> 8),
                               std::uint8_t(subtype)};
    std::memcpy(h.typeField, t, 4);
    std::memcpy(h.subtypeField, s, 4);
    return h;
}

ByteBuffer filled(std::size_t n, std::uint8_t value)
{
    return ByteBuffer(n, value);
}

BundleElementSpec element(std::uint8_t type, std::uint16_t subtype, ByteBuffer data)
{
    BundleElementSpec spec;
    spec.type = type;
    spec.subtype = subtype;
    spec.data = std::move(data);
    return spec;
}

ByteBuffer stagedBytes(FlashPlan& plan, std::size_t index)
{
    MemoryArea& area = plan.entries().at(index).area;
    ByteBuffer out(area.size);
    std::uint32_t count = 0;
    EXPECT_TRUE(area.dataSource->read(count, out.data(), area.size));
    out.resize(count);
    return out;
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogWarning);
        diagSetConsoleLevel(kLogWarning);
    }
    FakeHardware hw;
};

TEST_F(StagingTest, LayoutFromTheBoardRecord)
{
    hw.bootstrapVariant = 7;
    ASSERT_TRUE(hw.setHardwareId(0x1A, false));  // layout C
    const FlashLayout layout = parseFlashLayout(hw);
    ASSERT_EQ(layout.size(), 5u);
    struct Expected {
        const char* name;
        std::uint32_t size, offset;
        std::int32_t variant;
    };
    const Expected expected[] = {{"root", 0x01b60000, 0x00060000, 0},
                                 {"flashdisk", 0x00400000, 0x01bc0000, 0},
                                 {"u-boot", 0x00050000, 0x00010000, 17},
                                 {"fab", 0x00040000, 0x01fc0000, 0},
                                 {"at91bootstrap", 0x00010000, 0, 7}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(layout[i].name, expected[i].name);
        EXPECT_EQ(layout[i].size, expected[i].size);
        EXPECT_EQ(layout[i].offset, expected[i].offset);
        EXPECT_EQ(layout[i].variant, expected[i].variant) << layout[i].name;
        EXPECT_EQ(layout[i].index, static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(platformName(hw), "quill");

    FakeHardware am62;
    am62.tiboot3 = 3;
    ASSERT_TRUE(am62.setHardwareId(0x28, false));  // layout E
    EXPECT_EQ(parseFlashLayout(am62).back().name, "tiboot3");
    EXPECT_EQ(parseFlashLayout(am62).back().variant, 3);
    EXPECT_EQ(platformName(am62), "quill_64");
}

TEST_F(StagingTest, PlatformRule)
{
    EXPECT_TRUE(platformMatches("quill_combined", "quill"));
    EXPECT_TRUE(platformMatches("quill_combined", "quill_64"));
    EXPECT_FALSE(platformMatches("quill_combined", "vesta"));
    EXPECT_TRUE(platformMatches("vesta", "vesta"));
    EXPECT_FALSE(platformMatches("mira", "vesta"));
    EXPECT_FALSE(platformMatches("", "vesta"));
}

TEST_F(StagingTest, OnlyTheMatchingUbootVariantIsStagedAfterItsErase)
{
    ASSERT_TRUE(hw.setHardwareId(0x15, false));  // u-boot variant 16
    const FlashLayout layout = parseFlashLayout(hw);
    FlashPlan plan;
    FirmwareStager stager(layout, hw, plan);
    const ByteBuffer old = filled(100, 0x0F), current = filled(200, 0x10);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, old.data(), old.size(), headerOf(0x0F, 2)), 0u);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, current.data(), current.size(), headerOf(0x10, 2)), 0u);
    const ByteBuffer sig = filled(10, 0x99);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, sig.data(), sig.size(), headerOf(99, 0)), 0u);
    ASSERT_EQ(plan.entries().size(), 2u);
    EXPECT_EQ(plan.entries()[0].operation, PlanOperation::Erase);
    EXPECT_EQ(plan.entries()[0].area.offset, 0u);
    EXPECT_EQ(plan.entries()[0].area.size, 0x40000u);
    EXPECT_EQ(plan.entries()[1].operation, PlanOperation::Write);
    EXPECT_EQ(plan.entries()[1].area.size, 200u);
    EXPECT_EQ(stagedBytes(plan, 1), current);

    FakeHardware dfu;
    dfu.needsErase = false;
    ASSERT_TRUE(dfu.setHardwareId(0x15, false));
    FlashPlan dfuPlan;
    FirmwareStager dfuStager(layout, dfu, dfuPlan);
    EXPECT_EQ(dfuStager.stagePartition(PlanOperation::Write, current.data(), current.size(), headerOf(0x10, 2)), 0u);
    ASSERT_EQ(dfuPlan.entries().size(), 1u);
    EXPECT_EQ(dfuPlan.entries()[0].operation, PlanOperation::Write);
}

TEST_F(StagingTest, RootBundleKeepsTheElementsOfThisBoard)
{
    ASSERT_TRUE(hw.setHardwareId(0x15, false));  // family 2, board 31, platform "mira" (code 1)
    BundleWriter writer;
    struct El {
        std::uint8_t type;
        std::uint16_t subtype;
        bool kept;
    };
    const El elements[] = {{1, 2, true},  {1, 1, false}, {2, 31, true}, {2, 30, false},
                           {3, 1, true},  {3, 2, false}, {7, 9, true}};
    std::uint8_t fill = 1;
    for (const El& e : elements)
        writer.addElement(element(e.type, e.subtype, filled(1500, fill++)));
    writer.addEnd();
    const ByteBuffer bundle = writer.build();
    // Each element occupies 2048 bytes (descriptor, 1500 bytes, padding); the
    // end element one block.
    ByteBuffer expected;
    for (std::size_t i = 0; i < std::size(elements); ++i)
        if (elements[i].kept)
            expected.insert(expected.end(), bundle.begin() + i * 2048, bundle.begin() + (i + 1) * 2048);
    expected.insert(expected.end(), bundle.begin() + 7 * 2048, bundle.begin() + 7 * 2048 + 1024);

    const FlashLayout layout = parseFlashLayout(hw);
    FlashPlan plan;
    FirmwareStager stager(layout, hw, plan);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, bundle.data(), bundle.size(), headerOf(0, 0)), 0u);
    ASSERT_EQ(plan.entries().size(), 2u);
    EXPECT_EQ(plan.entries()[0].area.name, "root");
    EXPECT_EQ(plan.entries()[0].area.size, 0x00d80000u);
    EXPECT_EQ(stagedBytes(plan, 1), expected);
}

TEST_F(StagingTest, RootWithoutBundleIsStagedWholeAndOversizeIsRefused)
{
    ASSERT_TRUE(hw.setHardwareId(0x15, false));
    const FlashLayout layout = parseFlashLayout(hw);
    FlashPlan plan;
    FirmwareStager stager(layout, hw, plan);
    const ByteBuffer plain = filled(5000, 0x5A);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, plain.data(), plain.size(), headerOf(0, 0)), 0u);
    ASSERT_EQ(plan.entries().size(), 2u);
    EXPECT_EQ(stagedBytes(plan, 1), plain);

    const ByteBuffer fab = filled(0x40001, 0xAB);
    StderrCapture capture;
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, fab.data(), fab.size(), headerOf(0, 3)), 22u);
    EXPECT_EQ(capture.text(), "[ERR]:Partition 'fab' exceeds maximum length (262145 > 262144)\n");
    EXPECT_EQ(plan.entries().size(), 2u);
}

TEST_F(StagingTest, BundleWithEveryElementDroppedStagesNothing)
{
    ASSERT_TRUE(hw.setHardwareId(0x15, false));
    BundleWriter writer;
    writer.addElement(element(2, 30, filled(100, 1)));
    const ByteBuffer bundle = writer.build();
    const FlashLayout layout = parseFlashLayout(hw);
    FlashPlan plan;
    FirmwareStager stager(layout, hw, plan);
    EXPECT_EQ(stager.stagePartition(PlanOperation::Write, bundle.data(), bundle.size(), headerOf(0, 0)), 0u);
    ASSERT_EQ(plan.entries().size(), 2u);
    EXPECT_EQ(plan.entries()[1].area.size, 0u);
    hw.info = FlashInfo{256, 65536, 16 * 1024 * 1024, {65536, 4096}};
    StderrCapture capture;
    EXPECT_FALSE(plan.check(hw));
    EXPECT_EQ(capture.text(), "[ERR]:Address range 0x00040000:0x00000000 is empty\n");
}

}  // namespace
