/*
 * Reduces inventory rows to the COM ports of SAM-BA monitors. A row counts when its name yields a
 * port and its device id has the monitor's prefix; samBaPortDevicesOf does this work, and
 * samBaPortsOf keeps just the keys of its map.
 */
#include "samba/PnpPortFilter.h"

std::string portNameFromPnpName(std::string_view name)
{
    if (name.size() <= 3)
        return {};
    // Names such as "X (COM3) (COM4)" occur; the last one is the port.
    const std::size_t open = name.rfind("(COM");
    if (open == std::string_view::npos)
        return {};
    const std::size_t close = name.find(')', open);
    if (close == std::string_view::npos)
        return {};
    // In "X (COM3) (COM4)" open is 9 and close is 14, so the 4 characters from 10 on give "COM4".
    return std::string(name.substr(open + 1, close - open - 1));
}

bool isSamBaDeviceId(std::string_view deviceId)
{
    return deviceId.substr(0, kSamBaDeviceIdPrefix.size()) == kSamBaDeviceIdPrefix;
}

std::set<std::string> samBaPortsOf(const std::vector<PnpEntity>& rows)
{
    std::set<std::string> ports;
    for (auto& [port, deviceId] : samBaPortDevicesOf(rows))
        ports.insert(port);
    return ports;
}

std::map<std::string, std::string> samBaPortDevicesOf(const std::vector<PnpEntity>& rows)
{
    std::map<std::string, std::string> ports;
    for (const PnpEntity& row : rows) {
        std::string port = portNameFromPnpName(row.name);
        if (!port.empty() && isSamBaDeviceId(row.deviceId))
            ports.emplace(std::move(port), row.deviceId);
    }
    return ports;
}
