// The table of custom error texts: modules 1..42, module 0 is the C library.
#pragma once

#include <cstddef>

struct ErrorModule {
    const char* const* texts;
    std::size_t count;
};

inline constexpr unsigned kErrorModuleCount = 43;

// module must be below kErrorModuleCount.
const ErrorModule& errorModule(unsigned module);
