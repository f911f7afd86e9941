// Opens a file named in UTF-8 as a C stream, whatever characters and
// length its name has (through the wide API on Windows).
#pragma once

#include <cstdio>
#include <string>

std::FILE* openFile(const std::string& path, const char* mode);
