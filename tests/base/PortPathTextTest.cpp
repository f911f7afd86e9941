#include "base/PortPathText.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(PortPathTextTest, WrittenAsSysfsNamesTheDevice)
{
    const std::uint8_t ports[] = {2, 3, 14};
    EXPECT_EQ(formatUsbPortPath(1, ports, 1), "1-2");
    EXPECT_EQ(formatUsbPortPath(1, ports, 2), "1-2.3");
    EXPECT_EQ(formatUsbPortPath(12, ports, 3), "12-2.3.14");
    for (const char* text : {"1-2", "1-2.3", "12-2.3.14", "1-1.2.3.4.5.6.7"})
        EXPECT_TRUE(isUsbPortPath(text)) << text;
}

TEST(PortPathTextTest, AnythingElseIsNoPortPath)
{
    for (const char* text : {"", "1", "1-", "-2", "1-2.", "1-.2", "1--2", "a-1", "1-2a", "1-2.3/", "usb1",
                                    "usb-ttyACM0", "1-1.2.3.4.5.6.7.8", "1234-1", "1-1234", " 1-2", "/dev/ttyACM0"})
        EXPECT_FALSE(isUsbPortPath(text)) << text;
}

}  // namespace
