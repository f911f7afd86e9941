// Standard input of the dialogue, byte by byte, in a way that another thread
// can interrupt: Ctrl-C must end a prompt at once, and a signal handler may
// not do it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class ConsoleReader {
public:
    // The process's one reader of standard input. Made first thing in main,
    // so that it sees standard input as the program was started with.
    static ConsoleReader& instance();

    // The next byte; false at the end of input and, from the moment
    // interrupt() was called, always.
    bool next(char& c);
    // Ends a pending next() and every later one. Any thread.
    void interrupt();
    bool interrupted() const { return interrupted_; }
    // Reads again after interrupt(), from fresh input; once the run is over
    // and nothing else interrupts.
    void resume();

private:
    ConsoleReader();
    ~ConsoleReader();
    ConsoleReader(const ConsoleReader&) = delete;
    ConsoleReader& operator=(const ConsoleReader&) = delete;

    // One read of the platform into buffer_; false at the end or when interrupted.
    bool fill();

    char buffer_[4096] = {};
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    int wakeRead_ = -1;    // POSIX: the end poll() watches beside standard input
    int wakeWrite_ = -1;
    std::atomic<unsigned long> readingThread_{0};  // Windows: the thread inside ReadFile, 0 when none
};
