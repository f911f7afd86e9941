// System error texts on Windows: the system message table for the system's
// error numbers, strerror_s for the C library's.
#include "base/SystemErrorText.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void crtErrorText(int number, char* buffer, std::size_t size)
{
    const int saved = errno;
    if (strerror_s(buffer, size, number) != 0 || buffer[0] == '\0')
        std::snprintf(buffer, size, "Unknown error %d", number);
    errno = saved;
}

void systemErrorText(std::uint32_t number, char* buffer, std::size_t size)
{
    const DWORD savedError = GetLastError();
    // The text stays as the system gives it, trailing line break included;
    // the logging facility strips line ends from its lines.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        number, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                        static_cast<DWORD>(size), nullptr);
    if (length == 0) {
        // Longer than the buffer: fetch it whole and keep what fits.
        char* whole = nullptr;
        if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<char*>(&whole), 0, nullptr) != 0 &&
            whole != nullptr) {
            std::snprintf(buffer, size, "%s", whole);
        } else {
            std::snprintf(buffer, size, "Unknown system error %lu", static_cast<unsigned long>(number));
        }
        LocalFree(whole);
    }
    SetLastError(savedError);
}
