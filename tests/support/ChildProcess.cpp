#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int millisecondsUntil(ChildProcess::Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : input_(options.input), keepStdinOpen_(options.keepStdinOpen)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A process group of its own, so that a kill at the deadline also
        // ends what the program started (the simulator's child, for one).
        setpgid(0, 0);
        if (options.closeStdin)
            close(STDIN_FILENO);
        else
            dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const auto& [key, value] : options.env)
            setenv(key.c_str(), value.c_str(), 1);
        for (const std::string& key : options.unsetEnv)
            unsetenv(key.c_str());
        execOrExit(argv);
    }
    setpgid(pid_, pid_);  // also here: a kill may come before the child's own call
    start_ = Clock::now();
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
    if ((input_.empty() && !keepStdinOpen_) || options.closeStdin)
        closeFd(in_);
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

void ChildProcess::pump(int timeoutMs)
{
    pollfd fds[3];
    int n = 0;
    if (out_ >= 0)
        fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0)
        fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0 && written_ < input_.size())
        fds[n++] = {in_, POLLOUT, 0};
    if (n == 0 || poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == in_) {
            const ssize_t w = write(in_, input_.data() + written_, input_.size() - written_);
            if (w > 0)
                written_ += static_cast<std::size_t>(w);
            if (w <= 0 || (written_ == input_.size() && !keepStdinOpen_))
                closeFd(in_);
            continue;
        }
        char buffer[65536];
        const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        std::string& sink = fds[i].fd == out_ ? result_.out : result_.err;
        if (r > 0)
            sink.append(buffer, static_cast<std::size_t>(r));
        else if (fds[i].fd == out_)
            closeFd(out_);
        else
            closeFd(err_);
    }
}

bool ChildProcess::waitFor(const std::function<bool(const ProcessResult&)>& condition, Clock::time_point deadline)
{
    // Short slices, so that a condition on something besides the output
    // (a file the program writes) is looked at again soon.
    constexpr int kSliceMs = 50;
    while (!condition(result_)) {
        if ((out_ < 0 && err_ < 0) || Clock::now() >= deadline)
            return false;
        pump(std::min(kSliceMs, millisecondsUntil(deadline)));
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, Clock::time_point deadline)
{
    return waitFor([&text](const ProcessResult& r) { return r.out.find(text) != std::string::npos; }, deadline);
}

void ChildProcess::signal(int number) const
{
    if (pid_ > 0)
        kill(pid_, number);
}

ProcessResult ChildProcess::finish(Clock::time_point deadline)
{
    waitFor([](const ProcessResult&) { return false; }, deadline);
    result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (out_ >= 0 || err_ >= 0) {
        kill(-pid_, SIGKILL);
        result_.timedOut = true;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    closeFd(out_);
    closeFd(err_);
    result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}
