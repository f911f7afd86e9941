// Preloaded into a program under test (LD_PRELOAD) to make the steps that
// make a written file durable fail as a full or failing disk makes them
// fail: with MIRAMEND_TEST_FAIL=sync every fsync of a regular file answers
// EIO, with MIRAMEND_TEST_FAIL=close every close of a regular file open for
// writing closes it and answers EIO.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

bool failing(const char* step)
{
    const char* value = std::getenv("MIRAMEND_TEST_FAIL");
    return value != nullptr && std::strcmp(value, step) == 0;
}

bool regularFile(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd)
{
    if (failing("sync") && regularFile(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int close(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    const bool fail = failing("close") && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && regularFile(fd);
    static const auto real = next<int (*)(int)>("close");
    const int result = real(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
