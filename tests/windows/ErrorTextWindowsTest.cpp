#include "base/ErrorCode.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::string systemMessage(DWORD number)
{
    char raw[1024] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number, 0x0400, raw,
                   sizeof raw, nullptr);
    return raw;
}

TEST(ErrorTextWindows, SystemNumbersGetTheSystemMessageWithItsLineBreak)
{
    for (const DWORD number : {2ul, 5ul, 22ul, 87ul}) {
        const std::string text = errorText(number);
        EXPECT_EQ(text, systemMessage(number).substr(0, 127)) << number;
        ASSERT_GE(text.size(), 2u) << number;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << number;
    }
}

TEST(ErrorTextWindows, ModuleZeroGetsTheCLibraryText)
{
    // Plain 22 is the system's message; with the flag it is the C library's.
    EXPECT_STREQ(errorText(0x20000016u), std::strerror(22));
    const std::string crt = errorText(0x20000016u);
    EXPECT_NE(crt, errorText(22));
    EXPECT_STREQ(errorText(0x20000002u), std::strerror(2));
}

TEST(ErrorTextWindows, TextsFitTheSharedBufferAndKeepTheLastError)
{
    SetLastError(1234);
    for (const ErrorCode code : {0x0FFFFFFFu, 0x2000FFFFu, 2u, 0x20000016u}) {
        const char* text = errorText(code);
        EXPECT_GT(std::strlen(text), 0u) << std::hex << code;
        EXPECT_LT(std::strlen(text), 128u) << std::hex << code;
    }
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
