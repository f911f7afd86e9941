#include "samba/UsbDeviceLocator.h"

#include <gtest/gtest.h>

namespace {

// Without a SAM-BA unit (Wine has no USB devices at all) every lookup walks
// as far as the tree goes and gives no port path: a device id that is not in
// the tree, the root of the tree (the empty id), and nodes above which there
// is no 03eb:6124 device.
TEST(UsbDeviceLocator, DeviceInstanceWithoutSamBaDeviceGivesNoPortPath)
{
    const UsbDeviceLocator locator;
    for (const char* id : {"USB\\VID_03EB&PID_6124\\NO&SUCH&UNIT", "", "HTREE\\ROOT\\0", "ROOT\\NO_SUCH\\0000",
                           "not a device id"})
        EXPECT_EQ(locator.portPathOf(id), "") << id;
}

}  // namespace
