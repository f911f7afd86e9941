/*
 * Checks how Windows location paths become port paths of the form bus-port.port.
 * usbPortsOfLocationPath judges a single path and yields no value for one it refuses, while
 * usbPortPathFromLocationPaths searches a list, puts the caller's bus number in front and returns
 * an empty string when nothing fits. The first test feeds both functions from one table, and the
 * second covers the choice among several paths and the bus number.
 */
#include "samba/UsbLocationPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UsbLocationPath, PortsFromTheRootHubDownMakeThePortPath)
{
    struct Case {
        const char* path;
        const char* portPath;  // on bus 1; "" for none
    };
    // Only the USB(n) parts after USBROOT count: USB(1)#USB(4)#USB(12) gives "1.4.12", whatever
    // PCI or ACPI parts come before. Accepted rows have one to seven ports, each from 1 to 255.
    const Case cases[] = {
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "1-2"},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)", "1-2.3"},
        {"PCIROOT(B2)#PCI(0300)#PCI(0000)#USBROOT(0)#USB(1)#USB(4)#USB(12)", "1-1.4.12"},
        {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#USBROOT(0)#USB(9)", "1-9"},
        {"USBROOT(0)#USB(1)#USB(2)#USB(3)#USB(4)#USB(5)#USB(6)#USB(7)", "1-1.2.3.4.5.6.7"},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(255)", "1-255"},
        // Not a device below a root hub, or not a well-formed one.
        {"", ""},
        {"PCIROOT(0)#PCI(1400)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)", ""},                      // the root hub itself
        {"PCIROOT(0)#PCI(1400)#USB(2)#USB(3)", ""},                   // no root hub
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)", ""},      // an interface, not the device
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)##USB(2)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0)", ""},               // ports count from 1
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(256)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0002)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB()", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(-2)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2a)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#usb(2)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2) ", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USBROOT(0)#USB(2)", ""},
        {"PCIROOT(0)#PCI(1400)#USBROOT(x)#USB(2)", ""},
        {"USBROOT(0)#USB(1)#USB(2)#USB(3)#USB(4)#USB(5)#USB(6)#USB(7)#USB(8)", ""},  // eight tiers
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usbPortPathFromLocationPaths({c.path}, 1), c.portPath) << c.path;
        // Also asks the parser directly, so that a malformed path must be refused there and not
        // merely end up as empty text.
        EXPECT_EQ(usbPortsOfLocationPath(c.path).has_value(), *c.portPath != '\0') << c.path;
    }
}

TEST(UsbLocationPath, FirstPathThatNamesThePortsCountsAndTheBusComesFromTheCaller)
{
    // The first path has no root hub and is passed over, the second gives ports 3 and 1, and the
    // third, though valid, must not be reached.
    const std::vector<std::string> paths = {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)",
                                            "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)",
                                            "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"};
    EXPECT_EQ(usbPortPathFromLocationPaths(paths, 1), "1-3.1");
    EXPECT_EQ(usbPortPathFromLocationPaths(paths, 12), "12-3.1");
    EXPECT_EQ(usbPortPathFromLocationPaths(paths, 255), "255-3.1");
    EXPECT_EQ(usbPortPathFromLocationPaths(paths, 0), "");  // a controller not found among the buses
    EXPECT_EQ(usbPortPathFromLocationPaths({}, 1), "");
    EXPECT_EQ(usbPortPathFromLocationPaths({"ACPI(_SB_)#ACPI(PCI0)", ""}, 1), "");
}

}  // namespace
