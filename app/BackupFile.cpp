#include "app/BackupFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// CREATE_NEW semantics through the C runtime.
constexpr int kCreateFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int kMode = _S_IREAD | _S_IWRITE;
int openNew(const char* path) { return ::_open(path, kCreateFlags, kMode); }
int writeSome(int fd, const std::uint8_t* data, std::uint32_t count) { return ::_write(fd, data, count); }
int syncToDisk(int fd) { return ::_commit(fd); }
int closeFile(int fd) { return ::_close(fd); }
#else
// The user data may hold credentials: readable by the owner only.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kMode = 0600;
int openNew(const char* path) { return ::open(path, kCreateFlags, kMode); }
ssize_t writeSome(int fd, const std::uint8_t* data, std::uint32_t count) { return ::write(fd, data, count); }
int syncToDisk(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
#endif

ErrorCode lastError()
{
    return err::fromErrno(errno != 0 ? errno : EIO);
}

}  // namespace

std::unique_ptr<BackupFile> BackupFile::create(const std::string& path, ErrorCode& error)
{
    errno = 0;
    const int fd = openNew(path.c_str());
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<BackupFile>(new BackupFile(path, fd));
}

BackupFile::~BackupFile()
{
    if (fd_ >= 0)
        closeFile(fd_);
    if (!kept_)
        std::remove(path_.c_str());
}

ErrorCode BackupFile::write(const std::uint8_t* data, std::uint32_t count)
{
    while (count > 0) {
        errno = 0;
        const auto written = writeSome(fd_, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return lastError();
        data += written;
        count -= static_cast<std::uint32_t>(written);
    }
    return 0;
}

ErrorCode BackupFile::keep()
{
    errno = 0;
    if (syncToDisk(fd_) != 0)
        return lastError();
    const int fd = fd_;
    fd_ = -1;
    errno = 0;
    if (closeFile(fd) != 0)
        return lastError();
    kept_ = true;
    return 0;
}
