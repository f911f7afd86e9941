#include "tools/unitsim/CommandLogTail.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

CommandLogTail::CommandLogTail(std::size_t keep) : keep_(keep) {}

CommandLogTail::~CommandLogTail()
{
    closeWriteEnd();
    finish();
}

bool CommandLogTail::open(std::string& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    read_ = fds[0];
    write_ = fds[1];
    reader_ = std::thread([this] { pump(); });
    return true;
}

void CommandLogTail::closeWriteEnd()
{
    if (write_ >= 0)
        ::close(write_);
    write_ = -1;
}

void CommandLogTail::finish()
{
    if (reader_.joinable())
        reader_.join();
    if (read_ >= 0)
        ::close(read_);
    read_ = -1;
}

void CommandLogTail::pump()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Passed on as it comes: the command's own lines stay where they were.
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(STDERR_FILENO, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0 && errno != EINTR)
                break;
            done += w > 0 ? w : 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                partial_ += buffer[i];
                continue;
            }
            lines_.push_back(std::move(partial_));
            partial_.clear();
            if (lines_.size() > keep_)
                lines_.pop_front();
        }
    }
}

std::vector<std::string> CommandLogTail::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    if (!partial_.empty())
        out.push_back(partial_);
    return out;
}
