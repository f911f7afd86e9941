// The AM62 units in DFU mode as the system's cached descriptors show them,
// without opening a device or sending it anything (no string descriptors:
// reading one is a transfer). For listing units, not for using them.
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
};

// Ordered by bus number, then device address.
std::vector<DfuDeviceSummary> scanDfuDevices(libusb_context* context);

// The stage that a number of DFU-mode alternate settings stands for.
DfuDeviceSummary::Stage dfuStageFromSettingCount(int dfuSettings);
