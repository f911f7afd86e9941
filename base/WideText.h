// UTF-8, the program's text everywhere, to and from the UTF-16 of the
// Windows wide APIs, and file names in the form those APIs take whatever
// their length. The wide APIs do the work on their own: nothing relies on
// the process's ANSI code page or on long paths being enabled.
#pragma once

#ifdef _WIN32

#include <string>

// Invalid sequences become U+FFFD.
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const std::wstring& text);

// The name to hand CreateFileW and _wfopen: as it is while it fits
// MAX_PATH, else made absolute and normalised (no '/', no '..') behind the
// \\?\ prefix (\\?\UNC\ for a share).
std::wstring systemPathName(const std::string& path);

#endif
