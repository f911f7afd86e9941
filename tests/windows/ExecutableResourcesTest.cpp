// The resources of miramend.exe as Windows reads them: Explorer's version
// information, the icon, the manifest the loader applies, and the message
// table Event Viewer formats the event-log lines with. The file is the
// build's own, or the one MIRAMEND_EXE_UNDER_TEST names (an installed copy).
#include "base/diag_api.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

std::wstring widened(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring executable()
{
    const char* given = std::getenv("MIRAMEND_EXE_UNDER_TEST");
    if (given != nullptr && *given != '\0')
        return widened(given);
    // Drive Z: is the build machine's root under Wine.
    return L"Z:" + widened(MIRAMEND_EXE_PATH);
}

// RT_MANIFEST and RT_GROUP_ICON in their wide form.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);
const LPCWSTR kGroupIconType = MAKEINTRESOURCEW(14);

struct ModuleDeleter {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

Module loadAsData()
{
    return Module(LoadLibraryExW(executable().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

std::string resourceText(HMODULE module, LPCWSTR type, LPCWSTR name)
{
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr)
        return "";
    HGLOBAL loaded = LoadResource(module, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes != nullptr ? std::string(bytes, SizeofResource(module, found)) : "";
}

TEST(ExecutableResources, VersionInformationCarriesTheProjectVersion)
{
    const std::wstring exe = executable();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(MIRAMEND_VERSION_MINOR, MIRAMEND_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, MIRAMEND_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Field {
        const wchar_t* name;
        std::wstring value;
    };
    const Field fields[] = {
        {L"ProductName", L"miramend"},
        {L"FileVersion", widened(MIRAMEND_VERSION)},
        {L"ProductVersion", widened(MIRAMEND_VERSION)},
        {L"OriginalFilename", L"miramend.exe"},
        {L"CompanyName", L"Norvane"},
    };
    for (const Field& field : fields) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + field.name;
        wchar_t* value = nullptr;
        EXPECT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << std::string(query.begin(), query.end());
        if (value != nullptr) {
            EXPECT_EQ(std::wstring(value), field.value) << std::string(query.begin(), query.end());
        }
    }
}

// The event-log writer reports each line as the only insertion string of an
// event whose id is its level; Event Viewer shows the message of that id.
TEST(ExecutableResources, MessageTableShowsEachReportedLineAsItIs)
{
    const Module module = loadAsData();
    ASSERT_NE(module, nullptr) << GetLastError();
    const std::wstring line = L"[ERR]:Opening 'C:\\Prüfung\\固件.bin' for reading failed: 100% wrong";
    for (const LogLevel level : {kLogError, kLogWarning, kLogInfo}) {
        SCOPED_TRACE(level);
        const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
        wchar_t buffer[512] = {};
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module.get(),
                                       static_cast<DWORD>(level), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                       buffer, 512, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
        ASSERT_GT(n, 0u) << "no message " << level << ", error " << GetLastError();
        std::wstring text(buffer, n);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
            text.pop_back();
        EXPECT_TRUE(text == line) << "message " << level << " does not show the line itself";
    }
}

TEST(ExecutableResources, ManifestAndIconAreEmbedded)
{
    const Module module = loadAsData();
    ASSERT_NE(module, nullptr) << GetLastError();
    // One manifest, the one the loader reads for an executable.
    int manifests = 0;
    EnumResourceNamesW(
        module.get(), kManifestType,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    const std::string manifest = resourceText(module.get(), kManifestType, MAKEINTRESOURCEW(1));
    for (const char* setting : {
             "<requestedExecutionLevel level=\"asInvoker\"",
             "WindowsSettings\">UTF-8</activeCodePage>",
             "WindowsSettings\">true</longPathAware>",
             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
         })
        EXPECT_NE(manifest.find(setting), std::string::npos) << setting << "\n" << manifest;

    // The icon group Explorer shows: 16, 32 and 48 pixels.
    const std::string group = resourceText(module.get(), kGroupIconType, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(group[4]), 3u);
}

}  // namespace
