// errorText: registry texts for our own codes, system texts for the rest.
#include "base/ErrorCode.h"
#include "base/ErrorRegistry.h"
#include "base/SystemErrorText.h"

namespace {

// One buffer shared by all calls, as documented for errorText.
char gTextBuffer[128];

}  // namespace

const char* errorText(ErrorCode code)
{
    if (code == err::kGeneric)
        return "Generic Error. A more meaningful error should be set.";
    if (code & 0x20000000u) {
        const ErrorCode cleared = code & ~0x20000000u;
        const ErrorCode module = cleared >> 16;
        const unsigned offset = cleared & 0xFFFFu;
        if (module == 0) {
            crtErrorText(static_cast<int>(offset), gTextBuffer, sizeof gTextBuffer);
            return gTextBuffer;
        }
        if (module >= kErrorModuleCount)
            return "Unknown Error - no module found";
        const ErrorModule& entry = errorModule(module);
        if (offset >= entry.count)
            return "Unknown Error - offset out of range";
        return entry.texts[offset];
    }
    systemErrorText(code, gTextBuffer, sizeof gTextBuffer);
    return gTextBuffer;
}
