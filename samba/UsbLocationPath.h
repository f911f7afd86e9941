// The USB port path of a device from the location paths Windows keeps for
// its device node. A location path names the way from the host controller
// down: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" is port 3 of the hub
// on port 2 of the controller's root hub. The hub ports are the ones libusb
// reports; the bus number is not in the text and comes from the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The hub ports of one location path from the root hub down ({2, 3} above);
// none unless the path has one USBROOT(n) node followed by one to seven
// USB(n) nodes (n 1 to 255) and nothing after them.
std::optional<std::vector<std::uint8_t>> usbPortsOfLocationPath(std::string_view path);

// The port path ("1-2.3") on bus busNumber from the first of a device's
// location paths that names its hub ports; "" when none does or the bus is
// unknown (0).
std::string usbPortPathFromLocationPaths(const std::vector<std::string>& paths, std::uint8_t busNumber);
