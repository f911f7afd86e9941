#include "tests/support/PortHolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

PortHolder::PortHolder(const std::string& path, bool lock)
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios settings{};
        bool ok = fd >= 0 && tcgetattr(fd, &settings) == 0;
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        ok = ok && tcsetattr(fd, TCSANOW, &settings) == 0 && (!lock || flock(fd, LOCK_EX) == 0);
        const char state = ok ? 'y' : 'n';
        (void)!write(ready[1], &state, 1);
        char end;
        (void)!read(release[0], &end, 1);  // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    if (pid_ < 0) {
        close(ready[0]);
        close(release[1]);
        return;
    }
    release_ = release[1];
    char state = 'n';
    ready_ = read(ready[0], &state, 1) == 1 && state == 'y';
    close(ready[0]);
}

PortHolder::~PortHolder()
{
    if (release_ >= 0)
        close(release_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}
