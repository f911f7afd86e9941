// The whole contents of a stdio stream, from its start.
#pragma once

#include <cstdio>
#include <string>

inline std::string streamText(std::FILE* file)
{
    std::string out;
    std::rewind(file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    return out;
}
