#include "app/StopControl.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Phase = StopControl::Phase;

const std::string kRecoveryWarning =
    "\n\nCtrl-C: stopping now leaves the unit without a bootable firmware.\n"
    "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the recovery goes on.\n";
const std::string kEraseWarning =
    "\n\nCtrl-C: stopping now leaves the user data of the unit partly erased.\n"
    "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the factory reset goes on.\n";
const std::string kStopping = "\nStopping after the current transfer.\n";

TEST(StopControl, PressesByPhaseAsTable)
{
    struct Press {
        std::chrono::milliseconds at;  // since the first
        bool stopAfter;
    };
    struct Case {
        const char* what;
        Phase phase;
        bool eraseConfig;
        std::vector<Press> presses;
        std::string printed;
        int endNowCalls;
    };
    const std::vector<Case> cases = {
        {"preparing: at once", Phase::Preparing, false, {{0ms, true}}, "", 1},
        {"finished: ends the final prompt", Phase::Finished, false, {{0ms, true}}, "", 1},
        {"changing: one press only warns", Phase::Changing, false, {{0ms, false}}, kRecoveryWarning, 0},
        {"changing: second press within 5 s stops", Phase::Changing, false, {{0ms, false}, {4999ms, true}},
         kRecoveryWarning + kStopping, 0},
        {"changing: second press after 5 s warns again", Phase::Changing, false,
         {{0ms, false}, {5000ms, false}, {9000ms, true}}, kRecoveryWarning + kRecoveryWarning + kStopping, 0},
        {"changing: factory reset warning", Phase::Changing, true, {{0ms, false}, {100ms, true}},
         kEraseWarning + kStopping, 0},
    };
    for (const Case& c : cases) {
        StderrCapture printed;
        int endNowCalls = 0;
        StopControl control(stderr, [&] { ++endNowCalls; });
        control.setEraseConfig(c.eraseConfig);
        control.enterPhase(c.phase);
        const auto start = StopControl::Clock::now();
        for (const Press& press : c.presses) {
            control.press(start + press.at);
            EXPECT_EQ(control.stopRequested(), press.stopAfter) << c.what << " at " << press.at.count() << " ms";
        }
        EXPECT_EQ(printed.text(), c.printed) << c.what;
        EXPECT_EQ(endNowCalls, c.endNowCalls) << c.what;
    }
}

TEST(StopControl, WarningDoesNotCarryIntoTheNextPhase)
{
    StderrCapture printed;
    StopControl control(stderr, [] {});
    control.enterPhase(Phase::Changing);
    const auto start = StopControl::Clock::now();
    control.press(start);
    control.enterPhase(Phase::Changing);  // a new erase or write phase starts afresh
    control.press(start + 1s);
    EXPECT_FALSE(control.stopRequested());
    EXPECT_EQ(printed.text(), kRecoveryWarning + kRecoveryWarning);
}

// Two presses that come after the last transfer was handed over find the
// writing complete: the check of the recovery still runs (the run enters
// Finished when the plan has been executed, then Checking), and a press
// while checking ends it.
TEST(StopControl, StopThatCameAfterTheLastTransferDoesNotEndTheCheck)
{
    StderrCapture printed;
    int endNowCalls = 0;
    StopControl control(stderr, [&] { ++endNowCalls; });
    control.enterPhase(Phase::Changing);
    const auto start = StopControl::Clock::now();
    control.press(start);
    control.press(start + 1s);
    ASSERT_TRUE(control.stopRequested());
    control.enterPhase(Phase::Finished);
    EXPECT_TRUE(control.stopRequested()) << "without a check the run ends as it would";
    control.enterPhase(Phase::Checking);
    EXPECT_FALSE(control.stopRequested());
    control.press(start + 2s);
    EXPECT_TRUE(control.stopRequested());
    EXPECT_EQ(endNowCalls, 1);

    // A press between the writing and the check is meant for the check.
    StopControl other(stderr, [] {});
    other.enterPhase(Phase::Changing);
    other.enterPhase(Phase::Finished);
    other.press(start);
    other.enterPhase(Phase::Checking);
    EXPECT_TRUE(other.stopRequested());
    EXPECT_EQ(printed.text(), kRecoveryWarning + kStopping);
}

TEST(StopControl, SleepEndsWhenAStopComes)
{
    StderrCapture printed;
    StopControl control(stderr, [] {});
    EXPECT_FALSE(control.sleepUnlessStopped(1ms));
    // A press from another thread ends a long sleep; the test's own bound
    // (ctest's timeout) turns a hang into a failure.
    std::thread presser([&] { control.press(); });
    EXPECT_TRUE(control.sleepUnlessStopped(std::chrono::minutes(10)));
    presser.join();
    EXPECT_TRUE(control.sleepUnlessStopped(std::chrono::minutes(10)));
}

}  // namespace
