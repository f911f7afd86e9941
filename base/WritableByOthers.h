// Whether a file or folder can be changed by users other than its owner and
// the administrator: what a root of trust must never be.
#pragma once

#include <string>

// True when path (links followed) exists and its group (other than the
// administrators' group) or everyone may write it. On Windows the access
// list is not examined yet: always false there.
bool writableByOthers(const std::string& path);
