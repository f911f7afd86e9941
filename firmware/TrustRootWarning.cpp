#include "firmware/TrustRootWarning.h"

#include "base/WritableByOthers.h"
#include "base/diag_api.h"

#include <set>
#include <vector>

namespace {

// root, then each folder on the way to each file, then the file.
std::vector<std::string> pathsToCheck(const std::string& root, const char* const* trustFiles, std::size_t count)
{
    std::string base = root;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    std::vector<std::string> paths = {base};
    std::set<std::string> seen = {base};
    const std::string separator = base.back() == '/' || base.back() == '\\' ? "" : "/";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string relative = trustFiles[i];
        for (std::size_t slash = relative.find('/'); ; slash = relative.find('/', slash + 1)) {
            const std::string path = base + separator + relative.substr(0, slash);
            if (seen.insert(path).second)
                paths.push_back(path);
            if (slash == std::string::npos)
                break;
        }
    }
    return paths;
}

}  // namespace

bool warnIfTrustRootWritable(const std::string& root, const char* const* trustFiles, std::size_t count)
{
    if (root.empty())
        return false;
    for (const std::string& path : pathsToCheck(root, trustFiles, count)) {
        if (writableByOthers(path)) {
            DIAG_AT(kDiagFirmware, kLogWarning,
                    "Trust root %s is no root of trust: %s can be written by users other than its owner",
                    root.c_str(), path.c_str());
            return true;
        }
    }
    return false;
}
