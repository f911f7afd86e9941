#include "tests/windows/ConsoleSession.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

ConsoleSession::ConsoleSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 500;  // a path over 260 characters on one line
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

ConsoleSession::~ConsoleSession()
{
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void ConsoleSession::readAvailable(int waitMilliseconds)
{
    pollfd fd{master_, POLLIN, 0};
    if (master_ < 0 || poll(&fd, 1, waitMilliseconds) <= 0)
        return;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0)
        raw_.append(buffer, static_cast<std::size_t>(n));
}

std::string ConsoleSession::screen() const
{
    // Wine's console moves the cursor over blanks instead of writing them.
    static const std::regex kSkip("\x1b\\[([0-9]+)C");
    static const std::regex kControl("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07|\r");
    std::string text;
    std::sregex_iterator it(raw_.begin(), raw_.end(), kSkip);
    std::size_t from = 0;
    for (; it != std::sregex_iterator(); ++it) {
        text += raw_.substr(from, static_cast<std::size_t>(it->position()) - from);
        text += std::string(std::strtoul(it->str(1).c_str(), nullptr, 10), ' ');
        from = static_cast<std::size_t>(it->position() + it->length());
    }
    text += raw_.substr(from);
    return std::regex_replace(text, kControl, "");
}

bool ConsoleSession::waitFor(const std::string& text, int timeoutSeconds)
{
    const auto deadline = after(timeoutSeconds);
    for (;;) {
        const std::string shown = screen();
        if (const std::size_t at = shown.find(text, searchFrom_); at != std::string::npos) {
            searchFrom_ = at + text.size();
            return true;
        }
        if (Clock::now() >= deadline || !running())
            return shown.find(text, searchFrom_) != std::string::npos;
        readAvailable(100);
    }
}

bool ConsoleSession::type(const std::string& keys, int timeoutSeconds)
{
    const auto deadline = after(timeoutSeconds);
    for (;;) {
        termios mode{};
        if (tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) == 0)
            break;
        if (Clock::now() >= deadline)
            return false;
        readAvailable(50);
    }
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool ConsoleSession::running()
{
    if (exited_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        readAvailable(0);
        return false;
    }
    return true;
}

int ConsoleSession::finish(int timeoutSeconds)
{
    const auto deadline = after(timeoutSeconds);
    while (running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            status_ = -1;
            break;
        }
        readAvailable(100);
    }
    // The rest of the screen.
    for (int i = 0; i < 5; ++i)
        readAvailable(20);
    return status_;
}
