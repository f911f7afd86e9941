// The program's own identity, shown in the banner and the usage text.
#pragma once

#include <cstdint>
#include <string>

extern const char* const programName;

inline constexpr const char* kOwnVersionField = "040401";
inline constexpr std::uint8_t kOwnVersionFourth = 1;
inline constexpr std::uint32_t kOwnBuildNumber = 53217;

// 4.4.1.1-53217
const std::string& programVersion();
// "Oct  7 2026": month, day padded by a blank, year.
const char* buildDate();
