#include "app/FlashPlan.h"
#include "app/MemIoHelper.h"
#include "app/ProgressDisplay.h"
#include "tests/app/FakeHardware.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<IoHelper> bytes(std::size_t n, std::uint8_t seed = 1)
{
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(seed + i);
    return std::make_unique<MemIoHelper<Bytes>>(std::move(data));
}

struct Step {
    PlanOperation op;
    std::uint32_t offset;
    std::uint32_t size;
};

FlashPlan makePlan(const std::vector<Step>& steps)
{
    FlashPlan plan;
    for (const Step& s : steps)
        plan.add(s.op, MemoryTarget::Flash, s.offset, s.size, "slot",
                 s.op == PlanOperation::Write ? bytes(s.size) : nullptr);
    return plan;
}

constexpr PlanOperation E = PlanOperation::Erase;
constexpr PlanOperation W = PlanOperation::Write;

class FlashPlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogWarning);
        diagSetConsoleLevel(kLogWarning);
    }
};

TEST_F(FlashPlanTest, CheckRulesAsTable)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool needsErase;
        std::string log;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"write right after its erase", {{E, 0x10000, 0x10000}, {W, 0x10000, 1000}}, true, ""},
        {"write inside another slot's erase", {{E, 0x10000, 0x10000}, {W, 0x30000, 1000}}, true,
         "[ERR]:Internal error: Address range 0x00030000:0x000003e8 has no valid erase address range\n"},
        {"write without erase", {{W, 0x10000, 1000}}, true,
         "[ERR]:Internal error: Flash write operation not preceeded by an erase operation\n"},
        {"write after a write", {{E, 0, 0x10000}, {W, 0, 100}, {W, 0x100, 100}}, true,
         "[ERR]:Internal error: Flash write operation not preceeded by an erase operation\n"},
        {"same on DFU hardware", {{W, 0x30000, 1000}, {E, 0, 0x10000}, {E, 0, 0x10000}}, false, ""},
        {"empty write", {{E, 0x10000, 0x10000}, {W, 0x10000, 0}}, true,
         "[ERR]:Address range 0x00010000:0x00000000 is empty\n"},
        {"overlapping erases", {{E, 0x10000, 0x20000}, {E, 0x20000, 0x10000}}, true,
         "[ERR]:Address ranges 0x00010000:0x00020000 and 0x00020000:0x00010000 overlap\n"},
        {"overlapping erases, the later one lower", {{E, 0x20000, 0x10000}, {E, 0x10000, 0x20000}}, true,
         "[ERR]:Address ranges 0x00010000:0x00020000 and 0x00020000:0x00010000 overlap\n"},
        {"touching erases", {{E, 0x10000, 0x10000}, {E, 0x20000, 0x10000}}, true, ""},
        {"write not a page multiple", {{E, 0, 0x1000}, {W, 0, 999}}, true, ""},
        {"write misaligned", {{E, 0, 0x1000}, {W, 0x10, 16}}, true,
         "[ERR]:Address range 0x00000010:0x00000010: Address not aligned to a flash page boundary.\n"},
        {"erase past the end", {{E, 0xF0000, 0x20000}}, true,
         "[ERR]:Address range 0x000f0000:0x00020000: End address is outside of flash.\n"},
        {"erase not a block multiple", {{E, 0x10000, 0x1800}}, true,
         "[ERR]:Address range 0x00010000:0x00001800: Size not a multiple of the flash erase block size.\n"},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        hw.needsErase = c.needsErase;
        FlashPlan plan = makePlan(c.steps);
        StderrCapture capture;
        const bool ok = plan.check(hw);
        EXPECT_EQ(ok, c.log.empty()) << c.what;
        EXPECT_EQ(capture.text(), c.log) << c.what;
    }
}

TEST_F(FlashPlanTest, FailingFlashInfoRejectsThePlan)
{
    FakeHardware hw;
    hw.infoFails = true;
    FlashPlan plan = makePlan({{E, 0, 0x10000}});
    EXPECT_FALSE(plan.check(hw));
}

TEST_F(FlashPlanTest, ExecuteErasesAndWritesInChunksWithProgress)
{
    FakeHardware hw;
    FlashPlan plan = makePlan({{E, 0x10000, 0x10000}, {W, 0x10000, 2500}});
    std::vector<std::uint32_t> reports;
    ASSERT_TRUE(plan.execute(hw, [&](const PlanEntry& e) { reports.push_back(e.area.bytesDone); }));
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"info", "erase slot", "write slot"}));
    ASSERT_EQ(hw.written.size(), 2500u);
    EXPECT_EQ(hw.written[0], 1);
    EXPECT_EQ(hw.written[2499], static_cast<std::uint8_t>(1 + 2499));
    // 16 erase steps, then one report per source call: 0, 1000, 2000, 2500.
    ASSERT_EQ(reports.size(), 16u + 4u);
    EXPECT_EQ(reports[15], 0x10000u);
    EXPECT_EQ(std::vector<std::uint32_t>(reports.begin() + 16, reports.end()),
              (std::vector<std::uint32_t>{0, 1000, 2000, 2500}));
}

TEST_F(FlashPlanTest, ExecutionErrors)
{
    struct Case {
        const char* what;
        std::function<void(FakeHardware&, FlashPlan&)> setUp;
        std::string log;
        std::size_t written;
    };
    const std::vector<Case> cases = {
        {"erase reports fewer bytes",
         [](FakeHardware& hw, FlashPlan& plan) {
             hw.eraseShortBy = 4096;
             plan.add(E, MemoryTarget::Flash, 0, 0x10000, "a", nullptr);
         },
         "[ERR]:Internal error: Size mismatch after successful erase\n", 0},
        {"write without data source",
         [](FakeHardware&, FlashPlan& plan) {
             plan.add(E, MemoryTarget::Flash, 0, 0x10000, "a", nullptr);
             plan.add(W, MemoryTarget::Flash, 0, 100, "a", nullptr);
         },
         "[ERR]:Internal error: No I/O helper\n", 0},
        {"source shorter than the entry",
         [](FakeHardware&, FlashPlan& plan) {
             plan.add(E, MemoryTarget::Flash, 0, 0x10000, "a", nullptr);
             plan.add(W, MemoryTarget::Flash, 0, 3000, "a", bytes(2500));
         },
         "[ERR]:Internal error: Short file read\n", 2000},
        {"hardware ends the write early and reports success",
         [](FakeHardware& hw, FlashPlan& plan) {
             hw.writeStopsAfter = 2000;
             plan.add(E, MemoryTarget::Flash, 0, 0x10000, "a", nullptr);
             plan.add(W, MemoryTarget::Flash, 0, 2500, "a", bytes(2500));
         },
         "[ERR]:Internal error: Size mismatch after successful write\n", 2000},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        FlashPlan plan;
        c.setUp(hw, plan);
        StderrCapture capture;
        EXPECT_FALSE(plan.execute(hw, {})) << c.what;
        EXPECT_EQ(capture.text(), c.log) << c.what;
        EXPECT_EQ(hw.written.size(), c.written) << c.what;
    }
}

TEST_F(FlashPlanTest, StopCheckEndsTheRunBetweenTwoTransfers)
{
    // Erase of 16 steps of 4 KiB, then a write of 2500 bytes in chunks of
    // 1000; the stop check answers true from its Nth question on.
    struct Case {
        const char* what;
        int stopFromQuestion;  // 0: never
        bool ok;
        bool touched;
        std::vector<std::string> calls;
        std::uint32_t erasedReported;  // last erase count the engine saw
        std::size_t written;
    };
    const std::vector<Case> cases = {
        {"before the first entry", 1, false, false, {"info"}, 0, 0},
        {"after the first erase step", 2, false, true, {"info", "erase slot"}, 4096, 0},
        {"after the last erase step but one", 16, false, true, {"info", "erase slot"}, 0xF000, 0},
        {"between erase and write", 17, false, true, {"info", "erase slot"}, 0x10000, 0},
        {"before the first chunk", 18, false, true, {"info", "erase slot", "write slot"}, 0x10000, 0},
        {"after the first chunk", 19, false, true, {"info", "erase slot", "write slot"}, 0x10000, 1000},
        {"after the second chunk", 20, false, true, {"info", "erase slot", "write slot"}, 0x10000, 2000},
        // Once the last byte is handed over nothing is left to stop.
        {"at the very end", 21, true, true, {"info", "erase slot", "write slot"}, 0x10000, 2500},
        {"never", 0, true, true, {"info", "erase slot", "write slot"}, 0x10000, 2500},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        FlashPlan plan = makePlan({{E, 0x10000, 0x10000}, {W, 0x10000, 2500}});
        int questions = 0;
        std::uint32_t erased = 0;
        StderrCapture capture;
        const bool ok = plan.execute(
            hw,
            [&](const PlanEntry& e) {
                if (e.operation == E)
                    erased = e.area.bytesDone;
            },
            [&] { return ++questions >= c.stopFromQuestion && c.stopFromQuestion != 0; });
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(plan.stopped(), !c.ok) << c.what;
        EXPECT_EQ(plan.touched(), c.touched) << c.what;
        EXPECT_EQ(hw.calls, c.calls) << c.what;
        EXPECT_EQ(erased, c.erasedReported) << c.what;
        EXPECT_EQ(hw.written.size(), c.written) << c.what;
        EXPECT_EQ(capture.text(), "") << c.what << ": a stop is no error";
    }
}

TEST_F(FlashPlanTest, FailureIsNotReportedAsAStop)
{
    FakeHardware hw;
    FlashPlan plan;
    plan.add(E, MemoryTarget::Flash, 0, 0x10000, "a", nullptr);
    plan.add(W, MemoryTarget::Flash, 0, 3000, "a", bytes(2500));
    StderrCapture capture;
    EXPECT_FALSE(plan.execute(hw, {}, [] { return false; }));
    EXPECT_FALSE(plan.stopped());
    EXPECT_TRUE(plan.touched());
}

std::string captureStdout(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    std::fclose(file);
    return out;
}

PlanEntry entryAt(std::uint32_t size, std::uint32_t done)
{
    PlanEntry e;
    e.area.size = size;
    e.area.bytesDone = done;
    return e;
}

TEST_F(FlashPlanTest, ProgressLineAtInfoAndDebug)
{
    const std::string out = captureStdout([] {
        ProgressDisplay display(300, false, kLogWarning);
        display.report(entryAt(300, 3));
        display.report(entryAt(300, 6));
        display.report(entryAt(300, 300));
    });
    const std::string blank50(50, ' ');
    EXPECT_EQ(out, "\rWriting data        [" + blank50 + "] [  1%]" + "\rWriting data        [#" + blank50.substr(1) +
                       "] [  2%]" + "\rWriting data        [" + std::string(50, '#') + "] [100%]\n");

    const std::string debug = captureStdout([] {
        ProgressDisplay display(200, true, kLogDebug);
        display.report(entryAt(100, 100));  // first entry complete: 50 %
        display.report(entryAt(100, 50));   // second entry half way: 75 %
    });
    EXPECT_EQ(debug, "\rErasing config data [" + std::string(25, '#') + std::string(25, ' ') + "] [ 50%]\n" +
                         "\rErasing config data [" + std::string(37, '#') + std::string(13, ' ') + "] [ 75%]\n");

    EXPECT_EQ(captureStdout([] { ProgressDisplay(0, false, kLogWarning).report(entryAt(0, 0)); }), "\n");
}

// For a log: one line at each tenth, every tenth once, whatever steps the
// reports take (several tenths at once, many reports within one).
TEST_F(FlashPlanTest, ProgressInTenthLines)
{
    const std::string out = captureStdout([] {
        ProgressDisplay display(1000, "Verifying data", ProgressStyle(kLogWarning, true));
        for (std::uint32_t done : {1u, 5u, 99u, 100u, 101u, 350u, 351u, 999u})
            display.show(done, 1000);
        display.show(1000, 1000);
    });
    std::string expected;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d", tenth * 10);
        expected += "Verifying data      [" + std::string(static_cast<std::size_t>(tenth) * 5, '#') +
                    std::string(static_cast<std::size_t>(50 - tenth * 5), ' ') + "] [" + percent + "%]\n";
    }
    EXPECT_EQ(out, expected);

    // At debug level too: the lines stand on their own already.
    const std::string two = captureStdout([] {
        ProgressDisplay display(200, false, ProgressStyle(kLogDebug, true));
        display.report(entryAt(100, 100));
        display.report(entryAt(100, 100));
    });
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 11) << two;
    EXPECT_EQ(two.find('\r'), std::string::npos);
}

}  // namespace
