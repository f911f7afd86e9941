#include "base/FileOpen.h"

#include "base/WideText.h"

std::FILE* openFile(const std::string& path, const char* mode)
{
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(systemPathName(path).c_str(), wideMode.c_str());
}
