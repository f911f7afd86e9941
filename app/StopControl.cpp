#include "app/StopControl.h"

namespace {

constexpr const char* kRecoveryWarning =
    "\n\nCtrl-C: stopping now leaves the unit without a bootable firmware.\n"
    "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the recovery goes on.\n";
constexpr const char* kEraseWarning =
    "\n\nCtrl-C: stopping now leaves the user data of the unit partly erased.\n"
    "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the factory reset goes on.\n";
constexpr const char* kStopping = "\nStopping after the current transfer.\n";

}  // namespace

StopControl::StopControl(std::FILE* out, std::function<void()> endNow) : out_(out), endNow_(std::move(endNow)) {}

void StopControl::enterPhase(Phase phase)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase == Phase::Checking && stop_ && stoppedIn_ == Phase::Changing)
        stop_ = false;
    phase_ = phase;
    warnedAt_.reset();
}

void StopControl::setEraseConfig(bool eraseConfig)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eraseConfig_ = eraseConfig;
}

void StopControl::press(Clock::time_point now)
{
    const char* text = nullptr;
    bool endNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::Changing) {
            stop_ = true;
            stoppedIn_ = phase_;
            endNow = true;
        } else if (warnedAt_ && now - *warnedAt_ < kConfirmWindow) {
            stop_ = true;
            stoppedIn_ = phase_;
            text = kStopping;
        } else {
            warnedAt_ = now;
            text = eraseConfig_ ? kEraseWarning : kRecoveryWarning;
        }
    }
    wake_.notify_all();
    if (text != nullptr) {
        std::fputs(text, out_);
        std::fflush(out_);
    }
    if (endNow && endNow_)
        endNow_();
}

bool StopControl::sleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}
