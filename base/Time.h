#pragma once

#include <cstdint>
#include <ctime>

// The monotonic clock in nanoseconds.
std::uint64_t monotonicNanoseconds();

// Broken-down local or UTC time of a calendar time; false when the system
// cannot convert it.
bool localTime(std::time_t time, std::tm& out);
bool utcTime(std::time_t time, std::tm& out);
