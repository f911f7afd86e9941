// errorText: registry texts for our own codes, system texts for the rest.
#include "base/ErrorCode.h"
#include "base/ErrorRegistry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One buffer shared by all calls, as documented for errorText.
char gTextBuffer[128];

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
// (fills the buffer); accept either.
[[maybe_unused]] const char* pickText(char* result, char*) { return result; }
[[maybe_unused]] const char* pickText(int result, char* buffer) { return result == 0 ? buffer : nullptr; }

const char* systemText(int number)
{
    const int saved = errno;
    const char* text = pickText(strerror_r(number, gTextBuffer, sizeof gTextBuffer), gTextBuffer);
    if (text == nullptr || *text == '\0')
        std::snprintf(gTextBuffer, sizeof gTextBuffer, "Unknown system error %d", number);
    else if (text != gTextBuffer)
        std::snprintf(gTextBuffer, sizeof gTextBuffer, "%s", text);
    errno = saved;
    return gTextBuffer;
}

}  // namespace

const char* errorText(ErrorCode code)
{
    if (code == err::kGeneric)
        return "Generic Error. A more meaningful error should be set.";
    if (code & 0x20000000u) {
        const ErrorCode cleared = code & ~0x20000000u;
        const ErrorCode module = cleared >> 16;
        const unsigned offset = cleared & 0xFFFFu;
        if (module == 0)
            return systemText(static_cast<int>(offset));
        if (module >= kErrorModuleCount)
            return "Unknown Error - no module found";
        const ErrorModule& entry = errorModule(module);
        if (offset >= entry.count)
            return "Unknown Error - offset out of range";
        return entry.texts[offset];
    }
    return systemText(static_cast<int>(code));
}
