// Where the USB device behind a COM port hangs, from the system's Plug and
// Play tree (Windows only): its port path as libusb writes an AM62's.
#pragma once

#include <string>
#include <vector>

class UsbDeviceLocator {
public:
    // Lists the USB host controllers; libusb (up to 1.0.26, the version this
    // program is built with) numbers its buses 1, 2, ... in this order.
    UsbDeviceLocator();

    // The port path ("1-2.3") of the SAM-BA monitor's USB device behind a
    // device instance (the instance itself or an ancestor); "" when it, its
    // location or its host controller cannot be found (each logged).
    std::string portPathOf(const std::string& deviceInstanceId) const;

private:
    // Device nodes (DEVINST) of the host controllers, in bus order.
    std::vector<unsigned long> controllers_;
};
