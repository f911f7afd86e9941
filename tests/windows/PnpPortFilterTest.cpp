#include "samba/PnpPortFilter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Ports = std::set<std::string>;

TEST(PnpPortFilter, PortNameComesFromTheLastComInTheName)
{
    struct Case {
        const char* name;
        const char* port;
    };
    const Case cases[] = {
        {"AT91 USB to Serial Converter (COM12)", "COM12"},
        {"Odd device (COM3) (COM4)", "COM4"},
        {"Bossa (COM5) extra", "COM5"},
        {"(COM7)", "COM7"},
        {"COM", ""},                       // 3 characters or fewer
        {"USB Serial Device", ""},         // no "(COM"
        {"Broken (COM9", ""},              // no ")" after it
        {"Closed (COM1) then (COM2", ""},  // the last "(COM" has no ")"
        {"Lower (com3)", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(portNameFromPnpName(c.name), c.port) << c.name;
}

TEST(PnpPortFilter, OnlyTheExactSamBaDeviceIdPrefixIsAccepted)
{
    struct Case {
        const char* deviceId;
        bool accepted;
    };
    const Case cases[] = {
        {"USB\\VID_03EB&PID_6124\\5&2F7B6E1&0&1", true},
        {"USB\\VID_03EB&PID_6124\\", true},
        {"USB\\VID_03EB&PID_6125\\5&2F7B6E1&0&1", false},  // another product
        {"USB\\VID_03EC&PID_6124\\5&2F7B6E1&0&1", false},  // another vendor
        {"usb\\vid_03eb&pid_6124\\5&2f7b6e1&0&1", false},  // the comparison is exact
        {"USB\\VID_03eb&PID_6124\\5&2F7B6E1&0&1", false},
        {"USB\\VID_03EB&PID_6124&MI_00\\6&1", false},      // a composite interface
        {"USB\\VID_03EB&PID_6124", false},                 // prefix cut short
        {"FTDIBUS\\VID_03EB+PID_6124\\0000", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(samBaPortsOf({{"AT91 USB to Serial Converter (COM6)", c.deviceId}}),
                  c.accepted ? Ports{"COM6"} : Ports{})
            << c.deviceId;
}

TEST(PnpPortFilter, InventoryRowsGiveASortedSetOfSamBaPorts)
{
    // As WMI hands them out: unsorted, with unrelated ports, a name without a
    // port and a port reported twice.
    const std::vector<PnpEntity> rows = {
        {"AT91 USB to Serial Converter (COM9)", "USB\\VID_03EB&PID_6124\\7&1"},
        {"Communications Port (COM1)", "ACPI\\PNP0501\\1"},
        {"AT91 USB to Serial Converter (COM10)", "USB\\VID_03EB&PID_6124\\7&2"},
        {"USB Serial Device (COM4)", "USB\\VID_2341&PID_0043\\85"},
        {"AT91 USB to Serial Converter", "USB\\VID_03EB&PID_6124\\7&3"},
        {"Renamed (COM3) (COM9)", "USB\\VID_03EB&PID_6124\\7&4"},
    };
    const Ports ports = samBaPortsOf(rows);
    EXPECT_EQ(ports, (Ports{"COM10", "COM9"}));
    EXPECT_EQ(*ports.begin(), "COM10");  // bytewise: COM10 before COM9
    EXPECT_TRUE(samBaPortsOf({}).empty());
}

// The port path is looked up from the device instance behind each port: the
// row that named the port first.
TEST(PnpPortFilter, EachSamBaPortKeepsTheDeviceIdOfItsFirstRow)
{
    const std::vector<PnpEntity> rows = {
        {"AT91 USB to Serial Converter (COM9)", "USB\\VID_03EB&PID_6124\\7&1"},
        {"Communications Port (COM1)", "ACPI\\PNP0501\\1"},
        {"AT91 USB to Serial Converter (COM10)", "USB\\VID_03EB&PID_6124\\7&2"},
        {"Renamed (COM3) (COM9)", "USB\\VID_03EB&PID_6124\\7&4"},
        {"Composite (COM11)", "USB\\VID_03EB&PID_6124&MI_00\\8&1"},
    };
    const std::map<std::string, std::string> expected = {{"COM10", "USB\\VID_03EB&PID_6124\\7&2"},
                                                         {"COM9", "USB\\VID_03EB&PID_6124\\7&1"}};
    EXPECT_EQ(samBaPortDevicesOf(rows), expected);
    EXPECT_TRUE(isSamBaDeviceId("USB\\VID_03EB&PID_6124\\7&1"));
    EXPECT_FALSE(isSamBaDeviceId("USB\\VID_03EB&PID_6124&MI_00\\8&1"));
    EXPECT_FALSE(isSamBaDeviceId("USB\\ROOT_HUB30\\4&1"));
}

}  // namespace
