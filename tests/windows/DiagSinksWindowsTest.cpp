#include "base/Diag.h"
#include "base/diag_api.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Points the process's standard error handle at a temporary file while alive.
class StderrHandleCapture {
public:
    StderrHandleCapture()
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        GetTempFileNameA(dir, "dia", 0, path_);
        file_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_ERROR_HANDLE, file_);
    }
    ~StderrHandleCapture()
    {
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        CloseHandle(file_);
    }
    StderrHandleCapture(const StderrHandleCapture&) = delete;
    StderrHandleCapture& operator=(const StderrHandleCapture&) = delete;

    std::string text() const
    {
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        std::string out;
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(file_, buffer, sizeof buffer, &n, nullptr) && n > 0)
            out.append(buffer, n);
        return out;
    }

private:
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = nullptr;
};

class DiagSinksWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogTrace);
        diagSetConsoleLevel(kLogTrace);
    }
    void TearDown() override
    {
        diagSetAllLevels(3);
        diagSetConsoleLevel(2);
    }
};

TEST_F(DiagSinksWindows, LinesGoToTheStandardErrorHandleWithoutColourWhenItIsAFile)
{
    StderrHandleCapture capture;
    LOG_ERROR("first %d", 1);
    LOG_WARNING("second\n\n");
    LOG_DEBUG("third");
    EXPECT_EQ(capture.text(), "[ERR]:first 1\n[WRN]:second\n[DBG]:third\n");
}

TEST_F(DiagSinksWindows, ErrorCodesAppendTheSystemMessageWithoutItsLineBreak)
{
    StderrHandleCapture capture;
    LOG_ERROR_CODE(ERROR_FILE_NOT_FOUND, "Cannot open %s", "COM7");
    std::string message = errorText(ERROR_FILE_NOT_FOUND);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    EXPECT_EQ(capture.text(), "[ERR]:Cannot open COM7: " + message + "\n");
}

TEST_F(DiagSinksWindows, LastErrorAndErrnoSurviveEverySink)
{
    StderrHandleCapture capture;
    for (const LogLevel level : {kLogError, kLogWarning, kLogInfo, kLogDebug}) {
        SetLastError(4321);
        errno = ERANGE;
        DIAG_AT_ERR(kDiagProgram, level, ERROR_ACCESS_DENIED, "level %u", static_cast<unsigned>(level));
        EXPECT_EQ(GetLastError(), 4321u) << level;
        EXPECT_EQ(errno, ERANGE) << level;
    }
    SetLastError(77);
    const unsigned char bytes[20] = {};
    LOG_HEXDUMP("dump", bytes, sizeof bytes);
    EXPECT_EQ(GetLastError(), 77u);
}

TEST_F(DiagSinksWindows, ProgramNameIsTheExecutablesBaseName)
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string expected = path;
    expected = expected.substr(expected.find_last_of("\\/") + 1);
    EXPECT_STRCASEEQ(diagProgramBaseName(), expected.c_str());

    StderrHandleCapture capture;
    diagSetVerboseFlags(kDiagProgramName, 0);
    LOG_ERROR("named");
    EXPECT_EQ(capture.text(), "[ERR]:[" + std::string(diagProgramBaseName()) + "]:named\n");
}

}  // namespace
