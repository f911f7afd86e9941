// The standard error of a command under the simulator, passed on to ours
// line by line while the last lines are kept for a report.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CommandLogTail {
public:
    explicit CommandLogTail(std::size_t keep);
    ~CommandLogTail();
    CommandLogTail(const CommandLogTail&) = delete;
    CommandLogTail& operator=(const CommandLogTail&) = delete;

    bool open(std::string& error);
    // The end to give the command; closed here once the command has it.
    int writeEnd() const { return write_; }
    void closeWriteEnd();
    // Waits until the command's end of the pipe is closed everywhere.
    void finish();
    std::vector<std::string> lines() const;

private:
    void pump();

    std::size_t keep_;
    int read_ = -1;
    int write_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string partial_;
};
