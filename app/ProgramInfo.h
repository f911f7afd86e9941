// The program's own identity, shown in the banner and the usage text.
#pragma once

#include <cstdint>
#include <string>

extern const char* const programName;

// 4.4.1.1-53217: the identity firmware headers are compared with.
const std::string& programVersion();
// "Oct  7 2026": month, day padded by a blank, year.
const char* buildDate();
