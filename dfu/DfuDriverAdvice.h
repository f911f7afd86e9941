// An AM62 unit that Windows has bound no WinUSB driver to (every unit on a
// fresh machine: its boot ROM carries nothing that makes Windows pick one)
// is there, but libusb cannot open it. The technician needs the steps that
// bind the driver, not the advice on cable and button.
#pragma once

#include <cstdint>
#include <string>

// Whether libusb_open's result means the device has no driver libusb can
// use. Only Windows binds drivers per device; elsewhere the result keeps
// its usual meaning.
bool isMissingUsbDriver(int libusbResult);

// Where the unit is, for people: its USB port path, else bus and address.
std::string usbUnitPlace(const std::string& portPath, std::uint8_t busNumber, std::uint8_t deviceAddress);

// The lines (without the final line end) that tell what to do.
std::string missingUsbDriverText(const std::string& place);
