#include "base/SystemDescription.h"

#include "base/StringHelpers.h"

#include <windows.h>

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineGetVersionFunction = const char*(CDECL*)();

// An export of ntdll as the function type it has; null when it is missing.
template <typename Function>
Function ntdllFunction(const char* name)
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr)
        return nullptr;
    // Through void (*)(), which converts to any function type without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

const char* architectureName(WORD architecture)
{
    switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    default: return "unknown architecture";
    }
}

}  // namespace

std::string operatingSystemDescription()
{
    // GetVersionEx reports what the manifest claims; ntdll tells the truth.
    std::string text = "Windows";
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    const auto rtlGetVersion = ntdllFunction<RtlGetVersionFunction>("RtlGetVersion");
    if (rtlGetVersion != nullptr && rtlGetVersion(&version) == 0)
        appendFormat(text, " %lu.%lu.%lu", version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    appendFormat(text, " %s", architectureName(info.wProcessorArchitecture));
    const auto wineVersion = ntdllFunction<WineGetVersionFunction>("wine_get_version");
    if (wineVersion != nullptr)
        appendFormat(text, " (Wine %s)", wineVersion());
    return text;
}
