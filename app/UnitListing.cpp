#include "app/UnitListing.h"

#include "base/StringHelpers.h"
#include "base/TerminalText.h"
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

std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + c;
        else if (byte < 0x20 || byte >= 0x7F)
            // Every line stays ASCII, so valid UTF-8 whatever bytes a name
            // holds; a byte above 127 is the code point of its value, as
            // Latin-1 decodes it, so a script gets the bytes back.
            quoted += format("\\u%04x", byte);
        else
            quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::vector<ListedUnit> findUnits(libusb_context* usbContext)
{
    std::vector<ListedUnit> units;
    // The inventory only names the ports of 03eb:6124 devices.
    for (const auto& [port, portPath] : listSamBaPortPaths()) {
        units.push_back({"SAM-BA", port, kSamBaVendorId, kSamBaProductId, "", portPath, port});
    }
    if (usbContext == nullptr)
        return units;
    for (const DfuDeviceSummary& device : scanDfuDevices(usbContext)) {
        ListedUnit unit{"DFU", format("USB bus %03u device %03u", device.busNumber, device.deviceAddress),
                        device.vendorId, device.productId, stageName(device.stage), device.portPath, "",
                        device.driverMissing};
#ifdef _WIN32
        unit.device = unit.place;
#else
        unit.device = format("/dev/bus/usb/%03u/%03u", device.busNumber, device.deviceAddress);
#endif
        units.push_back(unit);
    }
    return units;
}

std::string formatUnit(const ListedUnit& unit)
{
    // A tty's name can hold any byte: none may act on the terminal.
    const std::string portPath = unit.portPath.empty() ? "-" : terminalText(unit.portPath);
    std::string line = format("%-7s %-10s %-22s %04x:%04x", unit.kind.c_str(), portPath.c_str(),
                              terminalText(unit.place).c_str(), unit.vendorId, unit.productId);
    if (!unit.stage.empty())
        line += "  " + unit.stage;
    if (unit.driverMissing)
        line += "  (no WinUSB driver: see README, Windows)";
    return line;
}

std::string formatUnitJson(const ListedUnit& unit)
{
    // A SAM-BA monitor is the boot ROM's own.
    const std::string stage = unit.stage.empty() ? "boot ROM" : unit.stage;
    return format("{\"kind\":%s,\"port_path\":%s,\"device\":%s,\"vendor_id\":\"%04x\",\"product_id\":\"%04x\","
                  "\"stage\":%s%s}",
                  jsonString(unit.kind).c_str(), jsonString(unit.portPath).c_str(), jsonString(unit.device).c_str(),
                  unit.vendorId, unit.productId, jsonString(stage).c_str(),
                  unit.driverMissing ? ",\"driver_missing\":true" : "");
}
