// Picks the SAM-BA monitor's COM ports out of the Plug and Play entities of
// the system's device inventory.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Device ids of the monitor's USB CDC function (vendor 0x03EB, product
// 0x6124) begin with exactly this text.
inline constexpr std::string_view kSamBaDeviceIdPrefix = "USB\\VID_03EB&PID_6124\\";

// One row of the inventory: the entity's Name and DeviceID properties.
struct PnpEntity {
    std::string name;
    std::string deviceId;
};

// The port named by the last "(COMn)" of the entity's name, as "COMn";
// empty when the name carries none.
std::string portNameFromPnpName(std::string_view name);

// Whether a device id is that of the monitor's USB device itself (the
// case-exact prefix; an interface of a composite device, "...&MI_00\...",
// is not).
bool isSamBaDeviceId(std::string_view deviceId);

// The ports of the rows that belong to a SAM-BA monitor (case-exact
// device-id prefix), sorted bytewise, without duplicates.
std::set<std::string> samBaPortsOf(const std::vector<PnpEntity>& rows);

// The same ports, each with the device id of its row (the first row that
// names a port twice).
std::map<std::string, std::string> samBaPortDevicesOf(const std::vector<PnpEntity>& rows);
