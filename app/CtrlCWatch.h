// Hands every Ctrl-C of the operator to a callable, on a thread of its own
// and never inside a signal handler, for as long as it is alive. The
// requests to end the program that come the other ways count as Ctrl-C too,
// so that the run ends the way a Ctrl-C ends it (the unit let go, a backup
// not completed removed): SIGINT, SIGTERM and SIGHUP; on a Windows console
// Ctrl-C, Ctrl-Break, closing the window, logoff and shutdown. One at a time
// per process.
#pragma once

#include <functional>
#include <memory>

class CtrlCWatch {
public:
    // what names the request ("Ctrl-C", "SIGTERM", ...).
    explicit CtrlCWatch(std::function<void(const char* what)> onPress);
    ~CtrlCWatch();
    CtrlCWatch(const CtrlCWatch&) = delete;
    CtrlCWatch& operator=(const CtrlCWatch&) = delete;

    // False when the system refused the handler (Ctrl-C then acts as without it).
    bool active() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
