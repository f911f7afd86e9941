#include "dfu/DfuDriverAdvice.h"

#include "base/StringHelpers.h"

#include <libusb.h>

bool isMissingUsbDriver(int libusbResult)
{
#ifdef _WIN32
    return libusbResult == LIBUSB_ERROR_NOT_SUPPORTED;
#else
    (void)libusbResult;
    return false;
#endif
}

std::string usbUnitPlace(const std::string& portPath, std::uint8_t busNumber, std::uint8_t deviceAddress)
{
    if (!portPath.empty())
        return "USB port " + portPath;
    return format("USB bus %03u device %03u", busNumber, deviceAddress);
}

std::string missingUsbDriverText(const std::string& place)
{
    return format("The AM62 unit at %s has no WinUSB driver, so this program cannot open it.\n"
                  "Install miramend with its installer, which binds the driver, or bind WinUSB to the\n"
                  "device 0451:6165 with Zadig (see README, Windows). Then restart this utility;\n"
                  "the unit can stay connected.",
                  place.c_str());
}
