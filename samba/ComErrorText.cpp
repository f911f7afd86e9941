/*
 * Turns a COM result code into readable text in three tries. The system's message table is asked
 * first; if it has no text, a code of the IDispatch range is given as its number within that
 * range, and what is left is printed in hex.
 */
#include "samba/ComErrorText.h"

#include "base/StringHelpers.h"

#include <windows.h>

#include <memory>

namespace {

struct LocalFreeDeleter {
    void operator()(char* p) const { LocalFree(p); }
};

}  // namespace

std::string comErrorText(std::int32_t hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    char* raw = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&raw), 0,
                       nullptr);
    // Takes over the buffer that FormatMessageA allocated, so LocalFree runs on both outcomes; a
    // null pointer is not freed.
    const std::unique_ptr<char, LocalFreeDeleter> message(raw);
    if (length != 0 && message != nullptr) {
        std::string text(message.get(), length);
        if (text.size() > 1 && text.back() == '\n') {
            text.pop_back();
            if (text.back() == '\r')
                text.pop_back();
        }
        return text;
    }
    // Codes of the IDispatch range carry their number within that range.
    if (code > 0x80040200u && code <= 0x8004FFFFu)
        return format("IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    return format("Unknown error 0x%0lX", static_cast<unsigned long>(code));
}
