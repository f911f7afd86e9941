// The AM62 units in DFU mode as the system's cached descriptors show them,
// without sending a device anything (no string descriptors: reading one is
// a transfer). For listing units, not for using them. On Windows each is
// opened and closed at once: only the open tells whether it has a driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;

struct DfuDeviceSummary {
    enum class Stage {
        BootRom,     // the ROM's two functions ("SocId", "bootloader")
        Bootloader,  // our bootloader: "INFO", "RESET", "TRACEBUF" and the flash slots
        Unknown,
    };
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    Stage stage = Stage::Unknown;
    std::string portPath;  // "1-2.3"; empty when libusb cannot tell it
    bool driverMissing = false;  // Windows: no WinUSB driver bound, the unit cannot be used
};

// Ordered by bus number, then device address.
std::vector<DfuDeviceSummary> scanDfuDevices(libusb_context* context);

// The stage that a number of DFU-mode alternate settings stands for.
DfuDeviceSummary::Stage dfuStageFromSettingCount(int dfuSettings);
