// A program running beside a test (the unit simulator), stopped with
// SIGTERM when the object goes away.
#pragma once

#include <map>
#include <string>
#include <vector>

class BackgroundProcess {
public:
    // Starts argv[0] with the arguments; standard output is a pipe that
    // readLine() reads, standard error goes to errorLog (appended).
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& errorLog,
                      const std::map<std::string, std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // One line of standard output without its line end; empty after the
    // timeout or at the end of output.
    std::string readLine(int timeoutMs = 10000);
    // Sends SIGTERM and waits; returns the exit status (-1 for a signal).
    int stop();
    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
};
