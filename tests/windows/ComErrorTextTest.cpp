#include "samba/ComErrorText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(ComErrorText, SystemMessageLosesItsTrailingLineBreak)
{
    // E_ACCESSDENIED and a plain system error both have system messages.
    for (const std::uint32_t code : {0x80070005u, 5u}) {
        char raw[512] = {};
        ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, raw,
                                 sizeof raw, nullptr),
                  0u)
            << std::hex << code;
        std::string expected = raw;
        ASSERT_GE(expected.size(), 2u);
        ASSERT_EQ(expected.substr(expected.size() - 2), "\r\n");
        expected.resize(expected.size() - 2);
        EXPECT_EQ(comErrorText(static_cast<std::int32_t>(code)), expected) << std::hex << code;
    }
}

TEST(ComErrorText, CodesWithoutMessageFallBack)
{
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0x8004FF01u, "IDispatch error #64769"},
        {0x80040FFFu, "IDispatch error #3583"},
        {0xA0001234u, "Unknown error 0xA0001234"},
        {0x8004FFFFu + 0x10000u, "Unknown error 0x8005FFFF"},
    };
    for (const Case& c : cases) {
        // Only meaningful where the system really has no text for the code.
        char raw[16];
        if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, raw,
                           sizeof raw, nullptr) != 0 ||
            GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            continue;
        EXPECT_EQ(comErrorText(static_cast<std::int32_t>(c.code)), c.text) << std::hex << c.code;
    }
}

}  // namespace
