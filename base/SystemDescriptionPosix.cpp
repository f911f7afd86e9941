/*
 * Joins uname's fields and the distribution's name into one text. Neither source depends on the
 * other: a failing uname leaves "unknown system", and a missing name just drops the parentheses.
 */
#include "base/SystemDescription.h"

#include <fstream>
#include <sys/utsname.h>

namespace {

// PRETTY_NAME of os-release, without its quotes ("" when there is none).
std::string distributionName()
{
    // A file that cannot be opened fails the first getline, so the loop moves on to the next path.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0)
                continue;
            // 12 is the length of PRETTY_NAME=.
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}  // namespace

std::string operatingSystemDescription()
{
    std::string text;
    utsname names{};
    if (uname(&names) == 0)
        text = std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
    else
        text = "unknown system";
    if (const std::string distribution = distributionName(); !distribution.empty())
        text += " (" + distribution + ")";
    return text;
}
