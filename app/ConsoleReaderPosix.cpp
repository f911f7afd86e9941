#include "app/ConsoleReader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Moves a descriptor above the standard ones: with standard input closed,
// a new pipe would otherwise become descriptor 0.
int aboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

}  // namespace

ConsoleReader::ConsoleReader()
{
    // Started with standard input closed: give it the end of input, before
    // the program's own files can take descriptor 0 and be read as answers.
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF) {
        const int null = open("/dev/null", O_RDONLY);
        if (null > STDIN_FILENO)
            close(null);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = aboveStandard(fds[0]);
        wakeWrite_ = aboveStandard(fds[1]);
    }
}

ConsoleReader::~ConsoleReader()
{
    if (wakeRead_ >= 0)
        close(wakeRead_);
    if (wakeWrite_ >= 0)
        close(wakeWrite_);
}

bool ConsoleReader::fill()
{
    for (;;) {
        if (interrupted_)
            return false;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const nfds_t count = wakeRead_ >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (interrupted_ || (count == 2 && fds[1].revents != 0))
            return false;
        if ((fds[0].revents & POLLNVAL) != 0)
            return false;  // standard input is closed
        const ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        used_ = static_cast<std::size_t>(n);
        taken_ = 0;
        return true;
    }
}

void ConsoleReader::resume()
{
    // The wake-up byte of the interrupt would end the next read at once.
    char bytes[16];
    while (wakeRead_ >= 0 && read(wakeRead_, bytes, sizeof bytes) > 0) {
    }
    used_ = taken_ = 0;
    interrupted_ = false;
}

void ConsoleReader::interrupt()
{
    interrupted_ = true;
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        // Non-blocking: one byte already waiting wakes the reader as well.
        [[maybe_unused]] const ssize_t n = write(wakeWrite_, &byte, 1);
    }
}
