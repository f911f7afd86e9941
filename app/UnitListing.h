// The units in recovery mode that the system shows, one line each, found
// without opening any of them or sending them anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;

struct ListedUnit {
    std::string kind;   // "SAM-BA" or "DFU"
    std::string place;  // the serial port, or the USB bus and address
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string stage;     // DFU: "boot ROM", "bootloader" or "unknown stage"; else empty
    std::string portPath;  // USB port path ("1-2.3"); empty when the system does not tell it
    std::string device;    // what a program opens: the serial port, or the USB device node
    bool driverMissing = false;  // DFU on Windows: no WinUSB driver bound
};

// SAM-BA serial ports first (by name), then DFU devices (by bus and address).
std::vector<ListedUnit> findUnits(libusb_context* usbContext);
std::string formatUnit(const ListedUnit& unit);
// One JSON object: kind, port_path, device, vendor_id, product_id, stage.
std::string formatUnitJson(const ListedUnit& unit);
