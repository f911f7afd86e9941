#include "base/Diag.h"
#include "base/diag_api.h"
#include "tests/windows/StderrHandleCapture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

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
