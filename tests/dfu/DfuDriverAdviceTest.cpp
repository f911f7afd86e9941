#include "dfu/DfuDriverAdvice.h"

#include <gtest/gtest.h>

#include <libusb.h>

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Only a missing driver on Windows gets the driver's lines; every other open
// failure, and every failure elsewhere, keeps the usual message and hint.
TEST(DfuDriverAdvice, OpenFailureToMessage)
{
    struct Case {
        int result;
        bool driverLines;
    };
    const Case cases[] = {
        {LIBUSB_ERROR_NOT_SUPPORTED, kWindows},
        {LIBUSB_ERROR_ACCESS, false},
        {LIBUSB_ERROR_NO_DEVICE, false},
        {LIBUSB_ERROR_IO, false},
        {LIBUSB_ERROR_BUSY, false},
        {LIBUSB_SUCCESS, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isMissingUsbDriver(c.result), c.driverLines) << libusb_error_name(c.result);
}

TEST(DfuDriverAdvice, LinesNameThePlaceAndTheWaysToBindTheDriver)
{
    struct Case {
        std::string portPath;
        std::uint8_t bus;
        std::uint8_t address;
        std::string firstLine;
    };
    const Case cases[] = {
        {"1-4.2", 1, 7, "The AM62 unit at USB port 1-4.2 has no WinUSB driver, so this program cannot open it.\n"},
        // libusb may not tell the port path: bus and address then.
        {"", 3, 12, "The AM62 unit at USB bus 003 device 012 has no WinUSB driver, so this program cannot open it.\n"},
    };
    for (const Case& c : cases) {
        const std::string text = missingUsbDriverText(usbUnitPlace(c.portPath, c.bus, c.address));
        EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
        EXPECT_NE(text.find("installer, which binds the driver"), std::string::npos) << text;
        EXPECT_NE(text.find("with Zadig"), std::string::npos) << text;
        EXPECT_NE(text.find("0451:6165"), std::string::npos) << text;
        // Never the advice on cable and button: the unit is there.
        EXPECT_EQ(text.find("cable"), std::string::npos) << text;
        EXPECT_EQ(text.find("Recovery"), std::string::npos) << text;
        EXPECT_NE(text.back(), '\n');
    }
}

}  // namespace
