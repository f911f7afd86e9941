#include "base/SystemDescription.h"

#include "base/StringHelpers.h"

#include <windows.h>

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineGetVersionFunction = const char*(CDECL*)();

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
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    std::string text = "Windows";
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    auto rtlGetVersion =
        ntdll != nullptr ? reinterpret_cast<RtlGetVersionFunction>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (rtlGetVersion != nullptr && rtlGetVersion(&version) == 0)
        appendFormat(text, " %lu.%lu.%lu", version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    appendFormat(text, " %s", architectureName(info.wProcessorArchitecture));
    auto wineVersion =
        ntdll != nullptr ? reinterpret_cast<WineGetVersionFunction>(GetProcAddress(ntdll, "wine_get_version")) : nullptr;
    if (wineVersion != nullptr)
        appendFormat(text, " (Wine %s)", wineVersion());
    return text;
}
