// The plan that --skip-unchanged leaves, from what the flash reads back:
// which blocks are erased, written onto erased flash, or left alone.
#include "app/MemIoHelper.h"
#include "app/SkipUnchangedStep.h"
#include "tests/app/FakeHardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    PlanOperation op;
    std::uint32_t offset;
    std::uint32_t size;
    bool ontoErased;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << (e.op == PlanOperation::Erase ? "E " : "W ") << std::hex << e.offset << ":" << e.size
               << (e.ontoErased ? " onto erased" : "");
}

constexpr PlanOperation E = PlanOperation::Erase;
constexpr PlanOperation W = PlanOperation::Write;

// The slot: three 64 KiB blocks from 0x10000; the image fills the first
// block and half the second.
constexpr std::uint32_t kSlot = 0x10000;
constexpr std::uint32_t kSlotSize = 0x30000;
constexpr std::uint32_t kImageSize = 0x18000;

Bytes image()
{
    Bytes data(kImageSize);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3) == 0xFF ? 0 : static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// What a full run leaves in a flash of 1 MiB.
Bytes fullRun()
{
    Bytes flash(1u << 20, 0x5A);
    std::fill_n(flash.begin() + kSlot, kSlotSize, std::uint8_t{0xFF});
    const Bytes bytes = image();
    std::copy(bytes.begin(), bytes.end(), flash.begin() + kSlot);
    return flash;
}

std::vector<Entry> entriesOf(const FlashPlan& plan)
{
    std::vector<Entry> out;
    for (const PlanEntry& e : plan.entries())
        out.push_back({e.operation, e.area.offset, e.area.size, e.ontoErased});
    return out;
}

TEST(SkipUnchangedStep, BlocksOfAnErasedSlotAsTable)
{
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;  // applied to what a full run leaves
        std::vector<Entry> plan;
    };
    const std::vector<Case> cases = {
        {"as a full run leaves it", [](Bytes&) {}, {}},
        {"all erased", [](Bytes& f) { std::fill_n(f.begin() + kSlot, kSlotSize, 0xFF); },
         {{W, kSlot, kImageSize, true}}},
        {"all other data", [](Bytes& f) { std::fill_n(f.begin() + kSlot, kSlotSize, 0x00); },
         {{E, kSlot, kSlotSize, false}, {W, kSlot, kImageSize, false}}},
        {"one wrong byte in the second block", [](Bytes& f) { f[kSlot + 0x15000] ^= 1; },
         {{E, 0x20000, 0x10000, false}, {W, 0x20000, 0x8000, false}}},
        {"a stray byte after the image", [](Bytes& f) { f[kSlot + 0x2F000] = 0; }, {{E, 0x30000, 0x10000, false}}},
        {"broken off in the second block",
         [](Bytes& f) { std::fill_n(f.begin() + kSlot + 0x14000, kSlotSize - 0x14000, 0xFF); },
         {{E, 0x20000, 0x10000, false}, {W, 0x20000, 0x8000, false}}},
        {"broken off after the first block",
         [](Bytes& f) { std::fill_n(f.begin() + kSlot + 0x10000, kSlotSize - 0x10000, 0xFF); },
         {{W, 0x20000, 0x8000, true}}},
        {"first block erased, third wrong",
         [](Bytes& f) {
             std::fill_n(f.begin() + kSlot, 0x10000, 0xFF);
             f[kSlot + 0x20000] = 1;
         },
         {{W, kSlot, 0x10000, true}, {E, 0x30000, 0x10000, false}}},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        hw.flash = fullRun();
        c.change(hw.flash);
        hw.readChunk = 3000;  // pieces that straddle the blocks
        FlashPlan plan;
        plan.add(E, MemoryTarget::Flash, kSlot, kSlotSize, "root", nullptr);
        plan.add(W, MemoryTarget::Flash, kSlot, kImageSize, "root", std::make_unique<MemIoHelper<Bytes>>(image()));
        SkipUnchangedStep step;
        ASSERT_TRUE(step.run(hw, plan, ProgressStyle(kLogWarning, true), {})) << c.what;
        EXPECT_EQ(entriesOf(plan), c.plan) << c.what;
        EXPECT_TRUE(plan.check(hw)) << c.what;
        // Each write carries the image's own bytes for its place.
        const Bytes bytes = image();
        for (PlanEntry& e : plan.entries()) {
            if (e.operation != W)
                continue;
            Bytes got(e.area.size);
            std::uint32_t n = 0;
            ASSERT_TRUE(e.area.dataSource->read(n, got.data(), e.area.size));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + (e.area.offset - kSlot))) << c.what;
        }
    }
}

// An AM62 board (layout D): every slot offset and size is a multiple of
// 256 KiB, the largest sector the bootloader's erases may reach.
constexpr std::uint8_t kStreamBoard = 0x25;
constexpr std::uint32_t kUboot = 0x80000;
constexpr std::uint32_t kLargestSector = 0x40000;

TEST(SkipUnchangedStep, StreamUnitsCompareEachWriteWithTheRestOfItsLargestSector)
{
    struct Case {
        const char* what;
        std::uint32_t imageSize;
        std::uint32_t strayAt;  // inside the slot; 0: none
        bool written;
        std::uint32_t compared;
    };
    const std::vector<Case> cases = {
        {"as written", 5000, 0, false, kLargestSector},
        {"stray byte in the image", 5000, 100, true, kLargestSector},
        {"stray byte in the rest of the last 4 KiB sector", 5000, 6000, true, kLargestSector},
        // A part with larger sectors erases it when the image is written.
        {"stray byte beyond the last 4 KiB sector", 5000, 9000, true, kLargestSector},
        {"stray byte beyond the largest sector", 5000, kLargestSector + 9000, false, kLargestSector},
        // An image that fills its last sector leaves the next one alone.
        {"image ends on a sector boundary", kLargestSector, 0, false, kLargestSector},
        {"image ends on a sector boundary, stray byte just after", kLargestSector, kLargestSector, false,
         kLargestSector},
        {"image ends on a sector boundary, stray byte at its end", kLargestSector, kLargestSector - 1, true,
         kLargestSector},
        {"image one byte into a sector", kLargestSector + 1, kLargestSector + 2, true, 2 * kLargestSector},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        ASSERT_TRUE(hw.setHardwareId(kStreamBoard, false));
        hw.needsErase = false;
        hw.flash = Bytes(1u << 22, 0x5A);
        const Bytes bytes(c.imageSize, 0x11);
        std::fill_n(hw.flash.begin() + kUboot, (c.imageSize + kLargestSector - 1) / kLargestSector * kLargestSector,
                    0xFF);
        std::copy(bytes.begin(), bytes.end(), hw.flash.begin() + kUboot);
        if (c.strayAt != 0)
            hw.flash[kUboot + c.strayAt] = 0x22;
        FlashPlan plan;
        plan.add(W, MemoryTarget::Flash, kUboot, c.imageSize, "u-boot", std::make_unique<MemIoHelper<Bytes>>(bytes));
        SkipUnchangedStep step;
        ASSERT_TRUE(step.run(hw, plan, ProgressStyle(kLogWarning, true), {})) << c.what;
        const std::vector<Entry> expected =
            c.written ? std::vector<Entry>{{W, kUboot, c.imageSize, false}} : std::vector<Entry>{};
        EXPECT_EQ(entriesOf(plan), expected) << c.what;
        EXPECT_EQ(hw.calls.back(), "read u-boot " + std::to_string(kUboot) + ":" + std::to_string(c.compared))
            << c.what;
    }
}

// Two partitions for one slot: a full run writes both in plan order and
// the second wins; the comparison must see what that leaves.
TEST(SkipUnchangedStep, StreamUnitsCompareASlotWrittenTwiceWithWhatBothWritesLeave)
{
    const Bytes shorter(5000, 0x11), longer(9000, 0x22);
    struct Case {
        const char* what;
        Bytes first, second;
        const Bytes* onFlash;  // then 0xFF to the end of the largest sector
        bool written;
    };
    const std::vector<Case> cases = {
        {"longer second write already there", shorter, longer, &longer, false},
        {"longer second write, flash holds the first", shorter, longer, &shorter, true},
        // What lies between the second write's end and the first's depends
        // on the part's sector size: never judged unchanged.
        {"shorter second write already there", longer, shorter, &shorter, true},
        {"shorter second write, flash holds the first", longer, shorter, &longer, true},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        ASSERT_TRUE(hw.setHardwareId(kStreamBoard, false));
        hw.needsErase = false;
        hw.flash = Bytes(1u << 22, 0x5A);
        std::fill_n(hw.flash.begin() + kUboot, kLargestSector, 0xFF);
        std::copy(c.onFlash->begin(), c.onFlash->end(), hw.flash.begin() + kUboot);
        FlashPlan plan;
        plan.add(W, MemoryTarget::Flash, kUboot, static_cast<std::uint32_t>(c.first.size()), "u-boot",
                 std::make_unique<MemIoHelper<Bytes>>(c.first));
        plan.add(W, MemoryTarget::Flash, kUboot, static_cast<std::uint32_t>(c.second.size()), "u-boot",
                 std::make_unique<MemIoHelper<Bytes>>(c.second));
        SkipUnchangedStep step;
        ASSERT_TRUE(step.run(hw, plan, ProgressStyle(kLogWarning, true), {})) << c.what;
        // Compared once, as one area.
        EXPECT_EQ(std::count(hw.calls.begin(), hw.calls.end(),
                             "read u-boot " + std::to_string(kUboot) + ":" + std::to_string(kLargestSector)),
                  1)
            << c.what;
        // A slot that differs gets both writes again, in plan order.
        const std::vector<Entry> expected =
            c.written ? std::vector<Entry>{{W, kUboot, static_cast<std::uint32_t>(c.first.size()), false},
                                           {W, kUboot, static_cast<std::uint32_t>(c.second.size()), false}}
                      : std::vector<Entry>{};
        ASSERT_EQ(entriesOf(plan), expected) << c.what;
        for (std::size_t i = 0; i < plan.entries().size(); ++i) {
            const Bytes& want = i == 0 ? c.first : c.second;
            Bytes got(want.size());
            std::uint32_t n = 0;
            ASSERT_TRUE(plan.entries()[i].area.dataSource->read(n, got.data(), static_cast<std::uint32_t>(got.size())));
            EXPECT_EQ(got, want) << c.what;
        }
    }
}

TEST(SkipUnchangedStep, AFailedReadLeavesThePlanAsItWas)
{
    FakeHardware hw;
    hw.flash = fullRun();
    hw.readFails = true;
    FlashPlan plan;
    plan.add(E, MemoryTarget::Flash, kSlot, kSlotSize, "root", nullptr);
    plan.add(W, MemoryTarget::Flash, kSlot, kImageSize, "root", std::make_unique<MemIoHelper<Bytes>>(image()));
    SkipUnchangedStep step;
    EXPECT_FALSE(step.run(hw, plan, ProgressStyle(kLogWarning, true), {}));
    EXPECT_FALSE(step.stopped());
    EXPECT_EQ(entriesOf(plan), (std::vector<Entry>{{E, kSlot, kSlotSize, false}, {W, kSlot, kImageSize, false}}));
}

}  // namespace
