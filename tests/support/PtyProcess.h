// Runs a program on a pseudo-terminal as if started from an operator's
// console: its standard streams and its controlling terminal are the pty.
// Nothing is ever typed, so a program that prompts waits until the time
// limit; it is then killed, and the result says so.
#pragma once

#include <string>
#include <vector>

struct PtyResult {
    int exitStatus = -1;  // -1 when the program did not exit normally
    bool timedOut = false;
    std::string output;  // everything written to the terminal
};

PtyResult runOnPty(const std::vector<std::string>& argv, int timeoutSeconds);
