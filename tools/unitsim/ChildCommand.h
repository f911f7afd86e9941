// A command the simulator runs inside its emulated machine ("-- COMMAND"):
// started with the default signal mask, watched by a thread that raises
// SIGTERM in this process once the command ends, so that a serving loop
// waiting on its stop signals returns.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

class ChildCommand {
public:
    ChildCommand() = default;
    ~ChildCommand();
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;

    // stderrFd, when not -1, becomes the command's standard error.
    bool start(const std::vector<std::string>& command, std::string& error, int stderrFd = -1);
    bool running() const { return started_ && !ended_; }
    // Asks a running command to stop.
    void terminate();
    // Waits for the command; its exit status, 128 + signal, or 127.
    int wait();

private:
    pid_t pid_ = -1;
    bool started_ = false;
    std::atomic<bool> ended_{false};
    int status_ = 127;
    std::thread watcher_;
};
