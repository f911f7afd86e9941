#include "dfu/UsbPortPath.h"

#include <libusb.h>

namespace {

// USB 3.0 allows seven tiers of hubs below the root.
constexpr int kMaxPortDepth = 7;

}  // namespace

std::string usbPortPath(libusb_device* device)
{
    std::uint8_t ports[kMaxPortDepth] = {};
    const int count = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    if (count <= 0)
        return {};
    return formatUsbPortPath(libusb_get_bus_number(device), ports, count);
}
