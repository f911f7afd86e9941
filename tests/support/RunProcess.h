// Runs a program with given arguments and standard input, collecting its
// exit status and both output streams.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
    int exitStatus = -1;  // -1 when the program did not exit normally
    bool timedOut = false;  // stopped by the timeout, with every process it started
    double seconds = 0;     // from the start to the end of its output
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input;           // fed to standard input, then closed
    bool closeStdin = false;     // start with standard input closed instead
    bool keepStdinOpen = false;  // leave it open after the input (ChildProcess)
    std::map<std::string, std::string> env;  // added to the environment
    std::vector<std::string> unsetEnv;       // taken out of it
    int timeoutSeconds = 120;  // then the program and what it started are killed
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// In a forked child: executes argv[0] with the arguments; ends the child
// with status 127 when that fails.
[[noreturn]] void execOrExit(const std::vector<std::string>& argv);

// Path of a built program below the build folder (MIRAMEND_BUILD_DIR).
std::string buildPath(const std::string& relative);
