#include "app/CtrlCWatch.h"

#include "base/diag_api.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

namespace {

struct Watched {
    int signal;
    const char* name;
};
// SIGTERM comes from a shutdown or a kill, SIGHUP from a terminal closed.
constexpr std::array<Watched, 3> kWatched = {{{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}};

}  // namespace

// The handler only counts and posts a semaphore (async-signal-safe); the
// watch thread waits on it and does the work. The main thread keeps the
// signals blocked, so its blocking calls are never cut short by them.
struct CtrlCWatch::State {
    std::function<void(const char*)> onPress;
    sem_t pressed{};
    bool semaphoreReady = false;
    std::atomic<bool> ending{false};
    std::array<struct sigaction, kWatched.size()> previousActions{};
    std::array<bool, kWatched.size()> handlerInstalled{};
    sigset_t watchedSet{};
    sigset_t previousMask{};
    bool maskChanged = false;
    std::thread thread;
};

namespace {

sem_t* gPressed = nullptr;
std::array<std::atomic<unsigned>, kWatched.size()> gPending{};

void onSignal(int signal)
{
    const int saved = errno;
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        if (kWatched[i].signal == signal)
            ++gPending[i];
    }
    if (gPressed != nullptr)
        sem_post(gPressed);
    errno = saved;
}

// The name of one request that arrived and is not handled yet.
const char* takePending()
{
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        unsigned count = gPending[i].load();
        while (count > 0) {
            if (gPending[i].compare_exchange_weak(count, count - 1))
                return kWatched[i].name;
        }
    }
    return nullptr;
}

}  // namespace

CtrlCWatch::CtrlCWatch(std::function<void(const char*)> onPress) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.onPress = std::move(onPress);
    if (sem_init(&s.pressed, 0, 0) != 0) {
        LOG_DEBUG("Ctrl-C watch: sem_init failed: %s", std::strerror(errno));
        return;
    }
    s.semaphoreReady = true;
    for (auto& pending : gPending)
        pending = 0;
    gPressed = &s.pressed;
    sigemptyset(&s.watchedSet);
    // A signal ignored at the start (in the background, under nohup) stays so.
    std::array<bool, kWatched.size()> wanted{};
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        struct sigaction current {};
        wanted[i] = sigaction(kWatched[i].signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN;
        if (wanted[i])
            sigaddset(&s.watchedSet, kWatched[i].signal);
    }
    s.thread = std::thread([&s] {
        pthread_sigmask(SIG_UNBLOCK, &s.watchedSet, nullptr);
        for (;;) {
            while (sem_wait(&s.pressed) != 0 && errno == EINTR) {
            }
            if (s.ending)
                return;
            if (const char* what = takePending())
                s.onPress(what);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        if (wanted[i])
            s.handlerInstalled[i] = sigaction(kWatched[i].signal, &action, &s.previousActions[i]) == 0;
    }
    s.maskChanged = pthread_sigmask(SIG_BLOCK, &s.watchedSet, &s.previousMask) == 0;
}

CtrlCWatch::~CtrlCWatch()
{
    State& s = *state_;
    // A request still pending for this thread reaches the handler here.
    if (s.maskChanged)
        pthread_sigmask(SIG_SETMASK, &s.previousMask, nullptr);
    for (std::size_t i = 0; i < kWatched.size(); ++i) {
        if (s.handlerInstalled[i])
            sigaction(kWatched[i].signal, &s.previousActions[i], nullptr);
    }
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
    return state_->handlerInstalled[0] && state_->thread.joinable();
}
