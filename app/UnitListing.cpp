#include "app/UnitListing.h"

#include "base/StringHelpers.h"
#include "dfu/DfuDeviceScan.h"
#include "samba/SerialDeviceUtils.h"

namespace {

constexpr std::uint16_t kSamBaVendorId = 0x03EB;
constexpr std::uint16_t kSamBaProductId = 0x6124;

const char* stageName(DfuDeviceSummary::Stage stage)
{
    switch (stage) {
    case DfuDeviceSummary::Stage::BootRom: return "boot ROM";
    case DfuDeviceSummary::Stage::Bootloader: return "bootloader";
    default: return "unknown stage";
    }
}

}  // namespace

std::vector<ListedUnit> findUnits(libusb_context* usbContext)
{
    std::vector<ListedUnit> units;
    // The inventory only names the ports of 03eb:6124 devices.
    for (const std::string& port : listSamBaPorts())
        units.push_back({"SAM-BA", port, kSamBaVendorId, kSamBaProductId, ""});
    if (usbContext == nullptr)
        return units;
    for (const DfuDeviceSummary& device : scanDfuDevices(usbContext)) {
        units.push_back({"DFU", format("USB bus %03u device %03u", device.busNumber, device.deviceAddress),
                         device.vendorId, device.productId, stageName(device.stage)});
    }
    return units;
}

std::string formatUnit(const ListedUnit& unit)
{
    std::string line = format("%-7s %-22s %04x:%04x", unit.kind.c_str(), unit.place.c_str(), unit.vendorId,
                              unit.productId);
    if (!unit.stage.empty())
        line += "  " + unit.stage;
    return line;
}
