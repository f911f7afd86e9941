#pragma once

#include <cstdint>

// The monotonic clock in nanoseconds.
std::uint64_t monotonicNanoseconds();
