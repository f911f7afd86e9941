#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace {

// Device nodes name serial ports only on Linux; on Windows a "/dev/" path is
// a firmware file like any other path.
TEST(CommandLineWindows, OnlyComNamesAreSerialPorts)
{
    for (const char* yes : {"com3", "COM12", "COM 3", "COM4294967295"})
        EXPECT_TRUE(isSerialPortName(yes)) << yes;
    for (const char* no : {"/dev/ttyACM0", "\\\\.\\COM3", "COM3a", "C:\\fw.bin", "fw.bin"})
        EXPECT_FALSE(isSerialPortName(no)) << no;
}

TEST(CommandLineWindows, ADevPathIsTakenAsTheFirmwareFile)
{
    const char* argv[] = {"miramend", "/dev/ttyACM0"};
    CommandLine options;
    EXPECT_FALSE(parseCommandLine(2, argv, options).has_value());
    EXPECT_EQ(options.deviceName, "");
    EXPECT_EQ(options.firmwareFile, "/dev/ttyACM0");
}

}  // namespace
