// Counting a text's occurrences in a log.
#pragma once

#include <cstddef>
#include <string>

// Occurrences of needle in text, overlapping ones included.
inline std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}
