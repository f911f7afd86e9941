#include "base/FileIdentity.h"

#include "base/StringHelpers.h"

#include <filesystem>

namespace {

std::string folderOf(const std::filesystem::path& path)
{
    const std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

bool sameName(const std::string& a, const std::string& b)
{
#ifdef _WIN32
    // File names on Windows ignore case.
    return toUpper(a) == toUpper(b);
#else
    return a == b;
#endif
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b)
{
    const std::optional<FileIdentity> first = fileIdentity(a);
    const std::optional<FileIdentity> second = fileIdentity(b);
    if (first || second)
        return first && second && *first == *second;
    const std::filesystem::path pathA(a);
    const std::filesystem::path pathB(b);
    if (!sameName(pathA.filename().string(), pathB.filename().string()))
        return false;
    const std::optional<FileIdentity> folderA = fileIdentity(folderOf(pathA));
    const std::optional<FileIdentity> folderB = fileIdentity(folderOf(pathB));
    return folderA && folderB && *folderA == *folderB;
}
