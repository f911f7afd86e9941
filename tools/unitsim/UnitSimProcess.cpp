/*
 * Starts the simulator as a child process and learns that it is ready by polling a temporary file
 * until the slave path appears in it. start() forks and polls, waitForExit() collects the exit
 * status, and stop() ends the child and removes the file. They share pid_, which is -1 whenever
 * there is no child left to wait for.
 */
#include "tools/unitsim/UnitSimProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string makePathFile()
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/unitsim-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return {};
    ::close(fd);
    ::unlink(pattern.c_str());
    return pattern;
}

}  // namespace

UnitSimProcess::~UnitSimProcess()
{
    stop();
}

std::string UnitSimProcess::defaultExecutable()
{
    const char* build = std::getenv("MIRAMEND_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/tools/unitsim/miramend-unitsim";
}

bool UnitSimProcess::start(const std::vector<std::string>& args, std::string& error,
                           std::chrono::milliseconds readyTimeout, const std::string& executable)
{
    stop();
    pathFile_ = makePathFile();
    if (pathFile_.empty()) {
        error = std::string("temporary file: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> words{executable, "--path-file", pathFile_};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until execv.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const Clock::time_point deadline = Clock::now() + readyTimeout;
    while (Clock::now() < deadline) {
        std::ifstream in(pathFile_);
        if (in && std::getline(in, slavePath_) && !slavePath_.empty())
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so forgetting its pid keeps stop() from signalling an
            // unrelated process. The message carries the raw wait status: on Linux, exit code 127
            // shows as 32512.
            pid_ = -1;
            error = executable + " ended before it was ready (status " + std::to_string(status) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error = executable + " was not ready in time";
    stop();
    return false;
}

// Polls at least once, even with a zero timeout. On timeout the child keeps running and status is
// untouched; death by a signal gives -1.
bool UnitSimProcess::waitForExit(std::chrono::milliseconds timeout, int& status)
{
    if (pid_ < 0)
        return false;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int UnitSimProcess::stop()
{
    if (!pathFile_.empty()) {
        ::unlink(pathFile_.c_str());
        pathFile_.clear();
    }
    if (pid_ < 0)
        return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (waitForExit(std::chrono::seconds(5), status))
        return status;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // SIGKILL cannot be caught, so the blocking wait above reaps the child without a deadline.
    pid_ = -1;
    return -1;
}
