// Finds the AM62 DFU devices (boot ROM or its bootloader) and turns each of
// them into a map of named interfaces sharing one open device handle.
#pragma once

#include "dfu/DfuInterface.h"
#include "dfu/UsbHandles.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

using DfuInterfaceMap = std::map<std::string, std::unique_ptr<DfuInterface>>;

struct DfuDeviceKey {
    std::uint16_t busNumber = 0;
    std::uint16_t deviceAddress = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string portPath;  // not part of the order: a device has one

    friend bool operator<(const DfuDeviceKey& a, const DfuDeviceKey& b)
    {
        return std::tie(a.busNumber, a.deviceAddress, a.vendorId, a.productId) <
               std::tie(b.busNumber, b.deviceAddress, b.vendorId, b.productId);
    }
};

struct DfuDeviceList {
    bool ok = true;
    // Not ok because a unit has no driver that libusb can use (Windows).
    bool missingDriver = false;
    std::map<DfuDeviceKey, DfuInterfaceMap> devices;
};

namespace dfu {
inline constexpr std::uint16_t kAm62VendorId = 0x0451;
inline constexpr std::uint16_t kAm62ProductId = 0x6165;
}  // namespace dfu

// quiet lowers the message about a device that cannot be opened to debug level.
// With a portPath only the device at that USB port path is opened and listed.
DfuDeviceList listDfuDevices(libusb_context* context, bool quiet, const std::string& portPath = "");

// Configuration 0 of a device that shows the identity of an AM62 in DFU
// mode (boot ROM and bootloader alike), from the descriptors the system
// keeps; null for any other device. descriptor receives the device's.
LibusbConfigPtr am62DfuConfiguration(libusb_device* device, libusb_device_descriptor& descriptor);

// Searches the extra descriptor bytes of an alternate setting for the DFU
// functional descriptor.
bool findDfuFunctionalDescriptor(const std::uint8_t* extra, std::size_t length, DfuFunctionalDescriptor& descriptor);

// The walk of the enumeration over one interface's alternate settings, on
// descriptors alone: whether a setting is in DFU mode, and the device's
// functional descriptor, which each DFU mode setting with extra bytes
// replaces by what its own search found.
bool isDfuModeSetting(const libusb_interface_descriptor& setting);
void takeFunctionalDescriptor(const libusb_interface_descriptor& setting, bool& found,
                              DfuFunctionalDescriptor& descriptor);
