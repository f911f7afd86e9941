/*
 * Wraps the C library's clock and calendar calls; a failing monotonic clock aborts, a failed
 * conversion returns false.
 */
#include "base/Time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    const int res = clock_gettime(CLOCK_MONOTONIC, &now);
    if (res != 0) {
        std::fprintf(stderr, "Assertion failed: res == 0, file Time, line %d\n", __LINE__);
        std::abort();
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

bool localTime(std::time_t time, std::tm& out)
{
#ifdef _WIN32
    // localtime_s takes the result first and returns 0 on success; localtime_r takes the time
    // first and returns null on failure.
    return localtime_s(&out, &time) == 0;
#else
    return localtime_r(&time, &out) != nullptr;
#endif
}

bool utcTime(std::time_t time, std::tm& out)
{
#ifdef _WIN32
    return gmtime_s(&out, &time) == 0;
#else
    return gmtime_r(&time, &out) != nullptr;
#endif
}
