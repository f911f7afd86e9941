#include "base/ErrorCode.h"
#include "base/ErrorRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ErrorText, RegistryAndFallbacks)
{
    struct Case {
        ErrorCode code;
        const char* text;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, "Generic Error. A more meaningful error should be set."},
        {0x20200004u, "Applet is not loaded."},
        {0x2020000Cu, "Secure SAM-BA monitor command failed."},
        {0x2020000Du, "Unknown Error - offset out of range"},
        {0x202B0000u, "Unknown Error - no module found"},
        {0x20200004u | 0x40000000u, "Unknown Error - no module found"},
        {0x20010001u, "Unknown Error - offset out of range"},
        {0x20040003u, "The diag context is invalid."},
        {0x200B0014u, "Firmware has no signature."},
        {0x200B001Au, "Internal error."},
        {0x200B001Bu, "Unknown Error - offset out of range"},
        {0x201A000Du, "Bad signature."},
        {0x201A0016u, "Key and certificate do not match."},
        {err::samba::kTimeout, "Operation timeout"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(errorText(c.code), c.text) << std::hex << c.code;
}

TEST(ErrorText, ModulesHaveTheirFixedSizes)
{
    const unsigned sizes[kErrorModuleCount] = {0,  1,  74, 32, 5,  16, 18, 3, 7,  2, 12, 27, 3, 18, 24,
                                               11, 13, 8,  1,  2,  1,  3,  2, 6,  8, 1,  23, 6, 17, 2,
                                               2,  16, 13, 1,  5,  5,  34, 4, 1,  2, 1,  10, 6};
    for (unsigned m = 1; m < kErrorModuleCount; ++m) {
        EXPECT_EQ(errorModule(m).count, sizes[m]) << "module " << m;
        const ErrorCode last = err::customCode(m, sizes[m] - 1);
        EXPECT_STRNE(errorText(last), "Unknown Error - offset out of range") << "module " << m;
        EXPECT_STREQ(errorText(err::customCode(m, sizes[m])), "Unknown Error - offset out of range");
    }
    EXPECT_NE(std::string(errorText(0x20010000u)), "");
}

TEST(ErrorText, SystemTextsShareOneBuffer)
{
    const std::string einval = std::strerror(22);
    EXPECT_EQ(errorText(22), einval);
    EXPECT_EQ(errorText(0x20000016u), einval);
    const char* first = errorText(2);
    EXPECT_STREQ(first, std::strerror(2));
    errorText(13);
    EXPECT_STREQ(first, std::strerror(13));  // overwritten by the next call
    EXPECT_LT(std::strlen(errorText(99999)), 128u);
}

}  // namespace
