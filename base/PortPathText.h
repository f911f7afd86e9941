// The text of a USB port path: the bus and the port numbers from the root
// hub down, written as Linux's sysfs names a USB device ("1-2.3").
#pragma once

#include <cstdint>
#include <string>

std::string formatUsbPortPath(std::uint8_t busNumber, const std::uint8_t* ports, int count);
// Whether text has the form BUS-PORT[.PORT...] with decimal numbers.
bool isUsbPortPath(const std::string& text);
