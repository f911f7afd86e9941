#include "app/CtrlCWatch.h"

#include <windows.h>

#include <atomic>

// The system runs the console control handler on a thread of its own, so
// the callable runs right there.
struct CtrlCWatch::State {
    std::function<void()> onPress;
    bool installed = false;
};

namespace {

std::atomic<CtrlCWatch::State*> gWatch{nullptr};
std::atomic<int> gRunning{0};  // handler calls in progress

BOOL WINAPI onControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;  // closing the console or logging off ends the process as usual
    ++gRunning;
    CtrlCWatch::State* watch = gWatch.load();
    if (watch != nullptr)
        watch->onPress();
    --gRunning;
    return watch != nullptr ? TRUE : FALSE;
}

}  // namespace

CtrlCWatch::CtrlCWatch(std::function<void()> onPress) : state_(std::make_unique<State>())
{
    state_->onPress = std::move(onPress);
    gWatch = state_.get();
    state_->installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
    if (!state_->installed)
        gWatch = nullptr;
}

CtrlCWatch::~CtrlCWatch()
{
    if (state_->installed)
        SetConsoleCtrlHandler(onControl, FALSE);
    gWatch = nullptr;
    // A handler that took the pointer before finishes before the state goes.
    while (gRunning.load() > 0)
        Sleep(1);
}

bool CtrlCWatch::active() const
{
    return state_->installed;
}
