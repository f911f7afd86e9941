#include "tools/unitsim/ChildCommand.h"

#include "tools/unitsim/CommandEnvironment.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>


ChildCommand::~ChildCommand()
{
    if (started_) {
        terminate();
        wait();
    }
}

bool ChildCommand::start(const std::vector<std::string>& command, std::string& error, int stderrFd)
{
    if (command.empty()) {
        error = "no command";
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // The simulator blocks its stop signals; the command must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    CommandEnvironment environment;
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        error = "cannot start " + command[0] + ": " + std::strerror(spawned);
        return false;
    }
    started_ = true;
    watcher_ = std::thread([this] {
        int status = 0;
        pid_t reaped = -1;
        do
            reaped = ::waitpid(pid_, &status, 0);
        while (reaped < 0 && errno == EINTR);
        if (reaped == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ended_ = true;
        ::kill(::getpid(), SIGTERM);
    });
    return true;
}

void ChildCommand::terminate()
{
    // Not after the watcher reaped it: the id may belong to another process by then.
    if (running())
        ::kill(pid_, SIGTERM);
}

int ChildCommand::wait()
{
    if (watcher_.joinable())
        watcher_.join();
    started_ = false;
    return status_;
}
