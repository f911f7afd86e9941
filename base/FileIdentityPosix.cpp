#include "base/FileIdentity.h"

#include <sys/stat.h>

PathKind pathKind(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return PathKind::Missing;
    if (S_ISLNK(info.st_mode))
        return PathKind::SymbolicLink;
    return S_ISREG(info.st_mode) ? PathKind::Regular : PathKind::Other;
}

std::optional<FileIdentity> fileIdentity(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
