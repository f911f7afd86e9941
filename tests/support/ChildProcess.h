// A program started by a test that the test talks to while it runs: its
// output so far, signals, and its end.
#pragma once

#include "tests/support/RunProcess.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0]; standard input gets options.input (and stays open
    // after it when keepStdinOpen is set), both outputs are collected.
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // Collects output (and feeds the input) until the condition holds, the
    // outputs end or the deadline passes; whether the condition held. The
    // condition is asked at least every 50 ms.
    bool waitFor(const std::function<bool(const ProcessResult&)>& condition, Clock::time_point deadline);
    bool waitForOutput(const std::string& text, Clock::time_point deadline);
    void signal(int number) const;
    // More for standard input, which must have been kept open; it goes out
    // while the program's output is collected.
    void type(const std::string& text) { input_ += text; }
    // Collects the rest and reaps the program; one killed at the deadline
    // (or ended by a signal) has exit status -1. Standard input stays open
    // when it was to be kept open.
    ProcessResult finish(Clock::time_point deadline);
    const ProcessResult& sofar() const { return result_; }

private:
    void pump(int timeoutMs);

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
    std::size_t written_ = 0;
    bool keepStdinOpen_ = false;
    ProcessResult result_;
    Clock::time_point start_;
};
