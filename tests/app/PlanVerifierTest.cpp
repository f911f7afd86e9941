#include "app/MemIoHelper.h"
#include "app/PlanVerifier.h"
#include "tests/app/FakeHardware.h"
#include "tests/support/PlainDiagnostics.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRootSize = 5000;
constexpr std::uint32_t kDiskOffset = 0x20000;
constexpr std::uint32_t kDiskSize = 0x10000;

Bytes pattern(std::size_t n)
{
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// A unit whose flash holds what the plan below stages: "root" written
// after its erase, and "flashdisk" erased alone (as a factory reset does).
struct Unit {
    FakeHardware hw;
    FlashPlan plan;

    Unit()
    {
        hw.flash.assign(1u << 20, 0xFF);
        const Bytes root = pattern(kRootSize);
        std::copy(root.begin(), root.end(), hw.flash.begin());
        plan.add(PlanOperation::Erase, MemoryTarget::Flash, 0, 0x10000, "root", nullptr);
        plan.add(PlanOperation::Write, MemoryTarget::Flash, 0, kRootSize, "root",
                 std::make_unique<MemIoHelper<Bytes>>(root));
        plan.add(PlanOperation::Erase, MemoryTarget::Flash, kDiskOffset, kDiskSize, "flashdisk", nullptr);
        // Written once: the verify must read the staged bytes from their start again.
        for (PlanEntry& entry : plan.entries()) {
            if (entry.area.dataSource) {
                Bytes sink(kRootSize);
                std::uint32_t got = 0;
                entry.area.dataSource->read(got, sink.data(), kRootSize);
            }
        }
    }
};

TEST(PlanVerifier, ReadsEachWriteAndAnEraseThatNoWriteFillsAndNamesTheFirstDifference)
{
    plainDiagnostics(kLogWarning);
    struct Case {
        const char* what;
        std::function<void(FakeHardware&)> fault;
        bool same;
        std::string log;
        std::vector<std::string> reads;
    };
    const std::vector<std::string> both = {"read root 0:5000", "read flashdisk 131072:65536"};
    const std::vector<Case> cases = {
        {"clean", [](FakeHardware&) {}, true, "", both},
        // In the fifth piece of 1000 bytes: the offset counts across pieces.
        {"wrong byte in a write", [](FakeHardware& hw) { hw.flash[4321] ^= 0x01; }, false,
         "[ERR]:Verification failed: 'root' differs at offset 0x000010e1\n", {"read root 0:5000"}},
        {"last byte of a write", [](FakeHardware& hw) { hw.flash[kRootSize - 1] ^= 0x80; }, false,
         "[ERR]:Verification failed: 'root' differs at offset 0x00001387\n", {"read root 0:5000"}},
        {"bit left in an erased slot", [](FakeHardware& hw) { hw.flash[kDiskOffset + 0x3000] = 0xFE; }, false,
         "[ERR]:Verification failed: 'flashdisk' differs at offset 0x00003000\n", both},
        {"read ends early without an error", [](FakeHardware& hw) { hw.readShortBy = 10; }, false,
         "[ERR]:Verification failed: 'root' differs at offset 0x0000137e\n", {"read root 0:5000"}},
        {"read fails", [](FakeHardware& hw) { hw.readFails = true; }, false,
         "[ERR]:Verification failed: cannot read back 'root'\n", {"read root 0:5000"}},
    };
    for (const Case& c : cases) {
        Unit unit;
        c.fault(unit.hw);
        std::uint32_t lastDone = 0;
        PlanVerifier verifier(unit.hw, [&](std::uint32_t done, std::uint32_t) { lastDone = done; }, {});
        StderrCapture capture;
        EXPECT_EQ(verifier.verify(unit.plan), c.same) << c.what;
        EXPECT_EQ(capture.text(), c.log) << c.what;
        EXPECT_EQ(unit.hw.calls, c.reads) << c.what;
        EXPECT_FALSE(verifier.stopped()) << c.what;
        if (c.same) {
            EXPECT_EQ(lastDone, kDiskSize) << c.what;
            EXPECT_EQ(PlanVerifier::bytesToCheck(unit.plan), kRootSize + kDiskSize);
        }
    }
}

// Two partitions of a file for one slot on a unit that erases as it
// writes: the second wins, and only it is read back.
TEST(PlanVerifier, AWriteThatALaterWriteIntoTheSameSlotReplacesIsNotReadBack)
{
    plainDiagnostics(kLogWarning);
    FakeHardware hw;
    hw.needsErase = false;
    hw.flash.assign(1u << 20, 0xFF);
    const Bytes first(8000, 0x11), second = pattern(kRootSize);
    std::copy(second.begin(), second.end(), hw.flash.begin());
    FlashPlan plan;
    plan.add(PlanOperation::Write, MemoryTarget::Flash, 0, 8000, "root", std::make_unique<MemIoHelper<Bytes>>(first));
    plan.add(PlanOperation::Write, MemoryTarget::Flash, 0, kRootSize, "root",
             std::make_unique<MemIoHelper<Bytes>>(second));
    PlanVerifier verifier(hw, [](std::uint32_t, std::uint32_t) {}, {});
    StderrCapture capture;
    EXPECT_TRUE(verifier.verify(plan));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(hw.calls, std::vector<std::string>{"read root 0:5000"});
    EXPECT_EQ(PlanVerifier::bytesToCheck(plan), kRootSize);
}

TEST(PlanVerifier, StopsBetweenTwoPiecesWithoutAnError)
{
    plainDiagnostics(kLogWarning);
    Unit unit;
    int asked = 0;
    std::uint32_t lastDone = 0;
    PlanVerifier verifier(unit.hw, [&](std::uint32_t done, std::uint32_t) { lastDone = done; },
                          [&] { return ++asked >= 2; });
    StderrCapture capture;
    EXPECT_FALSE(verifier.verify(unit.plan));
    EXPECT_TRUE(verifier.stopped());
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(lastDone, 2000u);
    EXPECT_EQ(unit.hw.calls, std::vector<std::string>{"read root 0:5000"});
}

}  // namespace
