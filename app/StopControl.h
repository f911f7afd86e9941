// What the operator's Ctrl-C does at each point of a run. Before the flash
// is touched it ends the run at once. While erasing or writing, the first
// one only warns, since stopping leaves the unit unbootable (or its user
// data half erased); a second one within five seconds stops anyway, which
// the engine honours between two transfers. After the run it ends the
// final prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

class StopControl {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kConfirmWindow{5};

    enum class Phase {
        Preparing,  // finding the unit, loading the firmware, asking
        Changing,   // erasing or writing the flash
        Checking,   // reading back what was written: nothing left to harm
        Finished,   // the run is over; only the final prompt is left
    };

    // Texts go to out; endNow wakes whatever the dialogue blocks in (the
    // console input).
    StopControl(std::FILE* out, std::function<void()> endNow);

    // Entering Checking drops a stop confirmed while changing: it came after
    // the last transfer had been handed over, so there was nothing left to
    // stop, and the check of a complete recovery runs as if it had not come.
    void enterPhase(Phase phase);
    // Chooses the warning of a factory reset instead of a recovery.
    void setEraseConfig(bool eraseConfig);

    // One Ctrl-C, from the watch thread.
    void press(Clock::time_point now);
    void press() { press(Clock::now()); }

    bool stopRequested() const { return stop_; }
    // Sleeps for the duration, or less when a stop comes; true when stopped.
    bool sleepUnlessStopped(std::chrono::milliseconds duration);

private:
    std::FILE* out_;
    std::function<void()> endNow_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Phase phase_ = Phase::Preparing;
    bool eraseConfig_ = false;
    std::optional<Clock::time_point> warnedAt_;
    std::atomic<bool> stop_{false};
    Phase stoppedIn_ = Phase::Preparing;
};
