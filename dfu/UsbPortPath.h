// Where a USB device hangs, as libusb reports its bus and ports ("1-2.3"). A
// unit keeps its port path when it re-enumerates; its device address changes.
#pragma once

#include "base/PortPathText.h"

#include <string>

struct libusb_device;

// "" when libusb cannot tell the ports (a root hub, a platform without them).
std::string usbPortPath(libusb_device* device);
