// The installer's Start-menu shortcut as Explorer reads it: cmd.exe, started
// in the program's folder, with a command that puts the program on the PATH.
// Runs when MIRAMEND_SHORTCUT_UNDER_TEST names an installed shortcut (the
// package tests set it) and MIRAMEND_EXE_UNDER_TEST the installed program.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string>
#include <type_traits>

namespace {

std::wstring fromUtf8(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    return out;
}

std::string narrow(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    return out;
}

std::wstring lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

template <typename T>
struct ComRelease {
    void operator()(T* p) const { p->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Runs the command line in the folder; returns what it wrote on standard
// output and standard error, or an empty text when it could not start.
std::string runCapturing(std::wstring commandLine, const std::wstring& folder)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return "";
    Handle reader(readEnd);
    Handle writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return "";
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    writer.reset();
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    return out;
}

TEST(ConsoleShortcut, OpensACommandPromptInTheProgramsFolderWithTheProgramOnItsPath)
{
    const char* shortcut = std::getenv("MIRAMEND_SHORTCUT_UNDER_TEST");
    const char* exe = std::getenv("MIRAMEND_EXE_UNDER_TEST");
    if (shortcut == nullptr || exe == nullptr)
        GTEST_SKIP() << "MIRAMEND_SHORTCUT_UNDER_TEST names no installed shortcut";
    const std::wstring exePath = fromUtf8(exe);
    const std::wstring folder = exePath.substr(0, exePath.find_last_of(L'\\'));

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* rawLink = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&rawLink))));
    ComPtr<IShellLinkW> link(rawLink);
    IPersistFile* rawFile = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile))));
    ComPtr<IPersistFile> file(rawFile);
    ASSERT_TRUE(SUCCEEDED(file->Load(fromUtf8(shortcut).c_str(), STGM_READ)));

    wchar_t target[MAX_PATH] = {};
    wchar_t arguments[INFOTIPSIZE] = {};
    wchar_t workingDir[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)));
    ASSERT_TRUE(SUCCEEDED(link->GetArguments(arguments, INFOTIPSIZE)));
    ASSERT_TRUE(SUCCEEDED(link->GetWorkingDirectory(workingDir, MAX_PATH)));
    EXPECT_TRUE(lower(target).ends_with(L"\\cmd.exe")) << narrow(target);
    EXPECT_EQ(lower(workingDir), lower(folder)) << narrow(workingDir);
    const std::wstring args = arguments;
    ASSERT_TRUE(args.starts_with(L"/k ")) << narrow(args);

    // The same command, ending instead of keeping the prompt, started where
    // the program is not: only the PATH it sets finds the program.
    const std::string output =
        runCapturing(L"\"" + std::wstring(target) + L"\" /c " + args.substr(3), L"C:\\windows");
    EXPECT_NE(output.find("--require-signature"), std::string::npos) << output;
    CoUninitialize();
}

}  // namespace
