// Picks the SAM-BA monitor's COM ports out of the Plug and Play entities of
// the system's device inventory.
#pragma once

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

// The ports of the rows that belong to a SAM-BA monitor (case-exact
// device-id prefix), sorted bytewise, without duplicates.
std::set<std::string> samBaPortsOf(const std::vector<PnpEntity>& rows);
