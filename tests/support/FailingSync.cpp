// Preloaded into a program under test (LD_PRELOAD) to make the steps that
// make a written file durable fail as a full or failing disk makes them
// fail: with MIRAMEND_TEST_FAIL=sync every fsync of a regular file answers
// EIO, with MIRAMEND_TEST_FAIL=close every close of a regular file open for
// writing closes it and answers EIO. With MIRAMEND_TEST_FAIL=link every
// link answers EPERM, as on a file system without hard links (FAT).
//
// MIRAMEND_TEST_SWAP plays someone who can rename files in a backup's
// folder: right after the program closes a file it wrote whose name holds
// ".tmp-", that file is moved to NAME.moved and NAME becomes a symbolic
// link to MIRAMEND_TEST_SWAP_TARGET ("symlink") or a file of its own
// ("file"), before the program gives the copy its final name.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

// The name of a temporary copy the program has open for writing; empty for
// any other descriptor.
std::string temporaryCopyName(int fd, int flags)
{
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || !regularFile(fd))
        return {};
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[PATH_MAX];
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length <= 0)
        return {};
    const std::string path(name, static_cast<std::size_t>(length));
    return path.find(".tmp-") != std::string::npos ? path : std::string();
}

void swapName(const std::string& path)
{
    // Once: the file put in its place is closed through here as well.
    static bool swapped = false;
    const char* how = std::getenv("MIRAMEND_TEST_SWAP");
    if (how == nullptr || path.empty() || swapped)
        return;
    swapped = true;
    if (rename(path.c_str(), (path + ".moved").c_str()) != 0)
        return;
    if (std::strcmp(how, "symlink") == 0) {
        const char* target = std::getenv("MIRAMEND_TEST_SWAP_TARGET");
        symlink(target != nullptr ? target : "/etc/passwd", path.c_str());
    } else if (FILE* theirs = std::fopen(path.c_str(), "wx")) {
        std::fputs("someone else's", theirs);
        std::fclose(theirs);
    }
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

extern "C" int link(const char* from, const char* to)
{
    if (failing("link")) {
        errno = EPERM;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

extern "C" int close(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    const bool fail = failing("close") && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && regularFile(fd);
    const std::string swapped = std::getenv("MIRAMEND_TEST_SWAP") != nullptr ? temporaryCopyName(fd, flags) : "";
    static const auto real = next<int (*)(int)>("close");
    const int result = real(fd);
    swapName(swapped);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
