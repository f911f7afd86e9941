#include "base/WritableByOthers.h"

#include <sys/stat.h>

bool writableByOthers(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    // Group 0 holds the administrators only; a sticky folder still lets
    // anyone add names, such as a missing trust file.
    const bool group = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
    return group || (info.st_mode & S_IWOTH) != 0;
}
