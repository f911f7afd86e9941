#include "samba/SerialDeviceUtils.h"

#include "base/PortPathText.h"
#include "base/StringHelpers.h"
#include "base/diag_api.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSamBaVendorId = 0x03EB;
constexpr std::uint32_t kSamBaProductId = 0x6124;

bool readHexFile(const fs::path& path, std::uint32_t& value)
{
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text))
        return false;
    trim(text);
    return parseNumber(value, text, 16);
}

// Walks up from the tty's device node to the USB device that carries the
// vendor and product ids, staying inside the sysfs tree. The USB device's
// folder is named after its port path.
bool findUsbIds(const fs::path& deviceLink, const fs::path& root, std::uint32_t& vendor, std::uint32_t& product,
                std::string& portPath)
{
    std::error_code ec;
    fs::path dir = fs::canonical(deviceLink, ec);
    if (ec)
        return false;
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        const auto [rootEnd, dirAt] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
        if (rootEnd != root.end())
            return false;
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            const std::string name = dir.filename().string();
            portPath = isUsbPortPath(name) ? name : std::string();
            return readHexFile(dir / "idVendor", vendor) && readHexFile(dir / "idProduct", product);
        }
    }
    return false;
}

}  // namespace

std::set<std::string> listSamBaPorts(const std::string& sysfsRoot)
{
    std::set<std::string> ports;
    for (const auto& [port, portPath] : listSamBaPortPaths(sysfsRoot))
        ports.insert(port);
    return ports;
}

std::map<std::string, std::string> listSamBaPortPaths(const std::string& sysfsRoot)
{
    std::map<std::string, std::string> ports;
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) {
        LOG_ERROR("Cannot read the device tree %s: %s", sysfsRoot.c_str(), ec.message().c_str());
        return ports;
    }
    const fs::path classDir = root / "class" / "tty";
    fs::directory_iterator it(classDir, ec);
    if (ec) {
        LOG_ERROR("Cannot list serial ports in %s: %s", classDir.c_str(), ec.message().c_str());
        return ports;
    }
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        const fs::path deviceLink = entry.path() / "device";
        if (!fs::exists(deviceLink, ec))
            continue;  // virtual terminals have no device
        std::uint32_t vendor = 0;
        std::uint32_t product = 0;
        std::string portPath;
        if (!findUsbIds(deviceLink, root, vendor, product, portPath))
            continue;
        LOG_DEBUG("Device detection: %s: USB %04x:%04x", name.c_str(), vendor, product);
        if (vendor == kSamBaVendorId && product == kSamBaProductId)
            ports.emplace("/dev/" + name, portPath);
    }
    return ports;
}
