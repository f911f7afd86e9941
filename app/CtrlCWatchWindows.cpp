#include "app/CtrlCWatch.h"

#include <windows.h>

#include <atomic>

// The system runs the console control handler on a thread of its own, so
// the callable runs right there.
struct CtrlCWatch::State {
    std::function<void(const char*)> onPress;
    bool installed = false;
    HANDLE ended = nullptr;  // set when the watch goes, that is when the run has ended
};

namespace {

// Closing the window, logoff and shutdown end the process as soon as the
// handler returns (and a few seconds after the event at the latest), so
// the handler waits for the run to end first.
constexpr DWORD kEndWait = 4500;  // ms, inside the system's 5 s

std::atomic<CtrlCWatch::State*> gWatch{nullptr};
std::atomic<int> gRunning{0};  // handler calls in progress

const char* nameOf(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return "Ctrl-C";
    case CTRL_BREAK_EVENT:
        return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
        return "console window closed";
    case CTRL_LOGOFF_EVENT:
        return "logoff";
    case CTRL_SHUTDOWN_EVENT:
        return "shutdown";
    default:
        return nullptr;
    }
}

BOOL WINAPI onControl(DWORD type)
{
    const char* what = nameOf(type);
    if (what == nullptr)
        return FALSE;
    ++gRunning;
    CtrlCWatch::State* watch = gWatch.load();
    if (watch != nullptr) {
        watch->onPress(what);
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
            WaitForSingleObject(watch->ended, kEndWait);
    }
    --gRunning;
    return watch != nullptr ? TRUE : FALSE;
}

}  // namespace

CtrlCWatch::CtrlCWatch(std::function<void(const char*)> onPress) : state_(std::make_unique<State>())
{
    state_->onPress = std::move(onPress);
    state_->ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (state_->ended == nullptr)
        return;
    gWatch = state_.get();
    state_->installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
    if (!state_->installed)
        gWatch = nullptr;
}

CtrlCWatch::~CtrlCWatch()
{
    if (state_->ended != nullptr)
        SetEvent(state_->ended);
    if (state_->installed)
        SetConsoleCtrlHandler(onControl, FALSE);
    gWatch = nullptr;
    // A handler that took the pointer before finishes before the state goes.
    while (gRunning.load() > 0)
        Sleep(1);
    if (state_->ended != nullptr)
        CloseHandle(state_->ended);
}

bool CtrlCWatch::active() const
{
    return state_->installed;
}
