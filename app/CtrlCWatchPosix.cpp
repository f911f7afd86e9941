#include "app/CtrlCWatch.h"

#include "base/diag_api.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

// The handler only posts a semaphore (async-signal-safe); the watch thread
// waits on it and does the work. The main thread keeps SIGINT blocked, so
// its blocking calls are never cut short by it.
struct CtrlCWatch::State {
    std::function<void()> onPress;
    sem_t pressed{};
    bool semaphoreReady = false;
    std::atomic<bool> ending{false};
    struct sigaction previousAction {};
    bool handlerInstalled = false;
    sigset_t previousMask{};
    bool maskChanged = false;
    std::thread thread;
};

namespace {

sem_t* gPressed = nullptr;

void onSignal(int)
{
    const int saved = errno;
    if (gPressed != nullptr)
        sem_post(gPressed);
    errno = saved;
}

}  // namespace

CtrlCWatch::CtrlCWatch(std::function<void()> onPress) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.onPress = std::move(onPress);
    // Started with SIGINT ignored (in the background, under nohup): keep it so.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    if (sem_init(&s.pressed, 0, 0) != 0) {
        LOG_DEBUG("Ctrl-C watch: sem_init failed: %s", std::strerror(errno));
        return;
    }
    s.semaphoreReady = true;
    gPressed = &s.pressed;
    s.thread = std::thread([&s] {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
        for (;;) {
            while (sem_wait(&s.pressed) != 0 && errno == EINTR) {
            }
            if (s.ending)
                return;
            s.onPress();
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    s.handlerInstalled = sigaction(SIGINT, &action, &s.previousAction) == 0;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    s.maskChanged = pthread_sigmask(SIG_BLOCK, &interrupt, &s.previousMask) == 0;
}

CtrlCWatch::~CtrlCWatch()
{
    State& s = *state_;
    // A Ctrl-C still pending for this thread reaches the handler here.
    if (s.maskChanged)
        pthread_sigmask(SIG_SETMASK, &s.previousMask, nullptr);
    if (s.handlerInstalled)
        sigaction(SIGINT, &s.previousAction, nullptr);
    if (s.thread.joinable()) {
        s.ending = true;
        sem_post(&s.pressed);
        s.thread.join();
    }
    if (s.semaphoreReady) {
        gPressed = nullptr;
        sem_destroy(&s.pressed);
    }
}

bool CtrlCWatch::active() const
{
    return state_->handlerInstalled && state_->thread.joinable();
}
