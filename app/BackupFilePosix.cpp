#include "app/BackupFile.h"

#include "base/diag_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct BackupFile::State {
    int fd = -1;
    // The file this object created, whatever name it goes by.
    dev_t device = 0;
    ino_t inode = 0;
    bool temporaryNamed = true;  // the temporary name still leads to it
    bool finalNamed = false;     // the final name has been linked to it
};

namespace {

ErrorCode lastError()
{
    return err::fromErrno(errno != 0 ? errno : EIO);
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes name only while it still leads to the file given by device and
// inode; someone else's file of that name stays.
void removeIfOurs(const std::string& name, dev_t device, ino_t inode)
{
    struct stat now {};
    if (::lstat(name.c_str(), &now) != 0 || now.st_dev != device || now.st_ino != inode)
        return;
    if (::unlink(name.c_str()) != 0)
        LOG_ERROR_CODE(lastError(), "Cannot remove %s", name.c_str());
}

// The final name for the synced file, never replacing one: a hard link, or
// on a file system without them (FAT) a rename that refuses to replace.
int linkWithoutReplacing(const std::string& from, const std::string& to, bool& renamed)
{
    renamed = false;
    if (::link(from.c_str(), to.c_str()) == 0)
        return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return -1;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return -1;
    renamed = true;
    return 0;
}

}  // namespace

BackupFile::BackupFile(std::string path, std::string temporaryPath, std::unique_ptr<State> state, StepCheck check)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), state_(std::move(state)),
      check_(std::move(check))
{
}

ErrorCode BackupFile::checked(const char* step, ErrorCode result) const
{
    return check_ ? check_(step, result) : result;
}

std::unique_ptr<BackupFile> BackupFile::create(const std::string& path, ErrorCode& error, StepCheck check)
{
    // A taken name is refused now, before the unit is touched.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        error = err::fromErrno(EEXIST);
        return nullptr;
    }
    // The user data may hold credentials: readable by the owner only
    // (mkstemp creates the file exclusively with mode 0600).
    std::string temporary = path + ".tmp-XXXXXX";
    errno = 0;
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        error = lastError();
        ::close(fd);
        ::unlink(temporary.c_str());
        return nullptr;
    }
    state->device = created.st_dev;
    state->inode = created.st_ino;
    error = 0;
    return std::unique_ptr<BackupFile>(new BackupFile(path, std::move(temporary), std::move(state), std::move(check)));
}

BackupFile::~BackupFile()
{
    State& s = *state_;
    if (s.fd >= 0)
        ::close(s.fd);
    if (s.temporaryNamed)
        removeIfOurs(temporaryPath_, s.device, s.inode);
    if (!kept_ && s.finalNamed)
        removeIfOurs(path_, s.device, s.inode);
}

ErrorCode BackupFile::write(const std::uint8_t* data, std::uint32_t count)
{
    while (count > 0) {
        errno = 0;
        const ssize_t written = ::write(state_->fd, data, count);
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
    State& s = *state_;
    if (s.fd < 0)
        return err::fromErrno(EBADF);
    errno = 0;
    if (const ErrorCode synced = checked("sync", ::fsync(s.fd) == 0 ? 0 : lastError()))
        return synced;
    const int fd = s.fd;
    s.fd = -1;
    errno = 0;
    if (const ErrorCode closed = checked("close", ::close(fd) == 0 ? 0 : lastError()))
        return closed;
    bool renamed = false;
    errno = 0;
    if (linkWithoutReplacing(temporaryPath_, path_, renamed) != 0)
        return lastError();
    // The link went by name: whoever can rename in the folder may have put
    // another file or a symbolic link under the temporary name meanwhile.
    // The final name must lead to this run's copy, else nothing is kept.
    struct stat named {};
    if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != s.device || named.st_ino != s.inode) {
        LOG_ERROR("%s was replaced before it got the name %s: that is not the copy this run wrote",
                  temporaryPath_.c_str(), path_.c_str());
        if (renamed)
            s.temporaryNamed = false;
        removeIfOurs(path_, named.st_dev, named.st_ino);
        return err::fromErrno(ESTALE);
    }
    s.finalNamed = true;
    if (!renamed) {
        struct stat now {};
        errno = 0;
        if (::lstat(temporaryPath_.c_str(), &now) == 0 && now.st_dev == s.device && now.st_ino == s.inode &&
            ::unlink(temporaryPath_.c_str()) != 0)
            return lastError();
    }
    s.temporaryNamed = false;
    // The new name must survive a power cut as well.
    errno = 0;
    const int folder = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return lastError();
    const int synced = ::fsync(folder);
    const ErrorCode folderError = synced == 0 || errno == EINVAL ? 0 : lastError();  // EINVAL: cannot be synced
    ::close(folder);
    if (const ErrorCode result = checked("sync folder", folderError))
        return result;
    kept_ = true;
    return 0;
}
