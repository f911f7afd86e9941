// The environment a command under the simulator ("-- COMMAND") starts with:
// this process's, plus MIRAMEND_ALLOW_STAND_IN_IMAGES=1 unless the variable
// has a value already, so that a build with stand-in device programs may
// send them to the simulated unit. Built apart from the process's own
// environment, which the emulated bus's threads may be reading.
#pragma once

#include <string>
#include <vector>

class CommandEnvironment {
public:
    CommandEnvironment();
    CommandEnvironment(const CommandEnvironment&) = delete;
    CommandEnvironment& operator=(const CommandEnvironment&) = delete;

    // Null-terminated, for posix_spawn; valid while this object lives.
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};
