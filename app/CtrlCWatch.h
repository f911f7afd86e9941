// Hands every Ctrl-C of the operator (SIGINT; Ctrl-C and Ctrl-Break on a
// Windows console) to a callable, on a thread of its own and never inside a
// signal handler, for as long as it is alive. One at a time per process.
#pragma once

#include <functional>
#include <memory>

class CtrlCWatch {
public:
    explicit CtrlCWatch(std::function<void()> onPress);
    ~CtrlCWatch();
    CtrlCWatch(const CtrlCWatch&) = delete;
    CtrlCWatch& operator=(const CtrlCWatch&) = delete;

    // False when the system refused the handler (Ctrl-C then acts as without it).
    bool active() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
