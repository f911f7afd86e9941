// System error texts on POSIX systems: the C library's table serves both the
// system's and the C library's numbers.
#include "base/SystemErrorText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
// (fills the buffer); accept either.
[[maybe_unused]] const char* pickText(char* result, char*) { return result; }
[[maybe_unused]] const char* pickText(int result, char* buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

void crtErrorText(int number, char* buffer, std::size_t size)
{
    const int saved = errno;
    const char* text = pickText(strerror_r(number, buffer, size), buffer);
    if (text == nullptr || *text == '\0')
        std::snprintf(buffer, size, "Unknown system error %d", number);
    else if (text != buffer)
        std::snprintf(buffer, size, "%s", text);
    errno = saved;
}

void systemErrorText(std::uint32_t number, char* buffer, std::size_t size)
{
    crtErrorText(static_cast<int>(number), buffer, size);
}
