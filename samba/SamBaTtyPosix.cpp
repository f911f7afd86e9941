/*
 * Drives a serial device through a non-blocking descriptor, with poll() doing the waiting. open()
 * locks the port, sets raw mode and stores the descriptor in fd_ only when that has worked; until
 * then fd_ is -1 and the system calls of the other methods fail. Reads and writes share one
 * pattern: try the call, and if nothing moves, wait for the rest of the time that setTimeout left
 * in timeout_. Errors are errno values, apart from err::samba::kTimeout.
 */
#include "samba/SamBaTtyPosix.h"

#include "base/diag_api.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(); -1 waits without limit.
int remainingMs(const Clock::time_point* deadline)
{
    if (deadline == nullptr)
        return -1;
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0, which would end the wait
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int minWait(int a, int b)
{
    // A negative wait means no limit, so the other one wins: minWait(-1, 100) is 100, while
    // minWait(40, 100) is 40.
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

// Waits for the events; 1 ready, 0 timed out, -1 error (errno set).
int waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // poll() counts a bad descriptor as ready. Hangups and line errors are also passed on as
        // ready, and the read or write that follows reports them.
        if (n > 0 && (p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        return n;
    }
}

ErrorCode lastError()
{
    // Must run before any other call that can change errno, which is why the error paths of
    // openPath save it ahead of close().
    return static_cast<ErrorCode>(errno);
}

}  // namespace

bool isPortInUseError(ErrorCode code)
{
    // Another program holds the lock, or opened the port exclusively.
    return code == EBUSY;
}

SamBaTtyPosix::~SamBaTtyPosix()
{
    close();
}

void SamBaTtyPosix::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ErrorCode SamBaTtyPosix::open(const std::string& portName)
{
    close();
    ErrorCode result = openPath(portName);
    // A bare name such as "ttyS0" is tried as given, then as "/dev/ttyS0"; the error of the second
    // try is the one returned. A name with a slash gets a single try.
    if (result != 0 && portName.find('/') == std::string::npos)
        result = openPath("/dev/" + portName);
    return result;
}

ErrorCode SamBaTtyPosix::openPath(const std::string& path)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open() from
    // waiting for a carrier and makes an empty read fail with EAGAIN, on which the read loops
    // rely.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // TIOCEXCL below refuses only later openers, and never root. The lock
    // that serial tools share also finds a program that opened the port
    // first; it is taken before the line settings are touched.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A held lock is reported as EBUSY, the code that isPortInUseError knows.
        const ErrorCode error = errno == EWOULDBLOCK ? EBUSY : lastError();
        ::close(fd);
        return error;
    }
    // Nobody else may talk to the monitor while we do.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const ErrorCode error = lastError();
        ::close(fd);
        return error;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        const ErrorCode error = lastError();
        ::close(fd);
        return error;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem lines, so a missing carrier does not block the port or hang it up.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    // With VMIN at 1 an empty queue gives EAGAIN; at 0 it could give a read of 0 bytes, which the
    // read loops take for a lost device.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const ErrorCode error = lastError();
        ::close(fd);
        return error;
    }
    // Hold DTR and RTS inactive. Pseudo-terminals have no modem lines, so a
    // refusal here is not a reason to give up the port.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
    // Set last: every failure above has closed fd itself and leaves the object closed.
    fd_ = fd;
    return 0;
}

ErrorCode SamBaTtyPosix::flushInput()
{
    if (::tcflush(fd_, TCIFLUSH) != 0)
        return lastError();
    return 0;
}

ErrorCode SamBaTtyPosix::setTimeout(std::uint32_t milliseconds)
{
    timeout_ = milliseconds;
    return 0;
}

ErrorCode SamBaTtyPosix::clearTimeout()
{
    timeout_ = 0;
    return 0;
}

ErrorCode SamBaTtyPosix::readSome(std::size_t& count, void* buffer, std::size_t maxCount)
{
    count = 0;
    if (maxCount == 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    // With timeout_ at 0 the deadline is already now, so it is not used; the null pointer makes
    // remainingMs return -1.
    const Clock::time_point* total = timeout_ != 0 ? &deadline : nullptr;
    ErrorCode result = 0;
    while (count < maxCount) {
        // Read first and wait only when nothing is there: a stream of data then costs one call per piece.
        const ssize_t n = ::read(fd_, out + count, maxCount - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {  // the device went away
            result = EIO;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            result = lastError();
            break;
        }
        // Before the first byte only the total limit counts; afterwards a gap ends the read too.
        const int wait = count == 0 ? remainingMs(total) : minWait(remainingMs(total), kGapMilliseconds);
        const int ready = waitFor(fd_, POLLIN, wait);
        if (ready < 0) {
            result = lastError();
            break;
        }
        if (ready == 0)
            break;
    }
    // Bytes that arrived are handed over even if an error ended the loop, so the caller does not
    // lose them; an error that persists shows up on the next call.
    if (count > 0) {
        LOG_HEXDUMP("Read from device (maybe truncated)", out, count);
        return 0;
    }
    return result != 0 ? result : err::samba::kTimeout;
}

ErrorCode SamBaTtyPosix::readExact(void* buffer, std::size_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The deadline covers the whole request and is not renewed by arriving bytes. Unlike readSome
    // there is no gap limit, so a pause within the data is tolerated until the total time is used
    // up.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    const Clock::time_point* total = timeout_ != 0 ? &deadline : nullptr;
    std::size_t count = 0;
    ErrorCode result = 0;
    while (count < length) {
        const ssize_t n = ::read(fd_, out + count, length - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            result = EIO;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            result = lastError();
            break;
        }
        const int ready = waitFor(fd_, POLLIN, remainingMs(total));
        if (ready < 0) {
            result = lastError();
            break;
        }
        // The deadline is tested only when no byte is waiting, so data already queued is still
        // taken after it has passed.
        if (ready == 0) {
            result = err::samba::kTimeout;
            break;
        }
    }
    if (count > 0)
        LOG_HEXDUMP("Read from device (maybe truncated)", out, count);
    return result;
}

ErrorCode SamBaTtyPosix::writeSome(std::size_t& count, const void* buffer, std::size_t length)
{
    count = 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    const Clock::time_point* total = timeout_ != 0 ? &deadline : nullptr;
    ErrorCode result = 0;
    while (count < length) {
        const ssize_t n = ::write(fd_, in + count, length - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            result = lastError();
            break;
        }
        // Reached when the output queue is full; POLLOUT reports room for more bytes.
        const int ready = waitFor(fd_, POLLOUT, remainingMs(total));
        if (ready < 0) {
            result = lastError();
            break;
        }
        // Running out of time leaves result at 0 and count below length. writeAll turns that short
        // count into a timeout.
        if (ready == 0)
            break;
    }
    if (count > 0)
        LOG_HEXDUMP("Sent to device (maybe truncated)", in, count);
    return result;
}

ErrorCode SamBaTtyPosix::writeAll(const void* buffer, std::size_t length)
{
    std::size_t count = 0;
    const ErrorCode result = writeSome(count, buffer, length);
    if (result != 0)
        return result;
    return count < length ? err::samba::kTimeout : 0;
}
