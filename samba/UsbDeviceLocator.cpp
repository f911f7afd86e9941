#include "samba/UsbDeviceLocator.h"

#include "base/diag_api.h"
#include "samba/PnpPortFilter.h"
#include "samba/UsbLocationPath.h"

#include <windows.h>

// The property keys and interface class ids are defined in this file.
#include <initguid.h>

#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#include <usbiodef.h>

#include <algorithm>
#include <cstdint>

namespace {

// The tree is shallow (controller, root hub, seven tiers of hubs, device,
// function); the bound only guards against a tree that changes under us.
constexpr int kMaxAncestors = 32;

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet()
    {
        if (valid())
            SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

std::string deviceIdOf(DEVINST node)
{
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDA(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return id;
}

std::string narrow(const wchar_t* text, std::size_t length)
{
    const int wide = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, wide, out.data(), size, nullptr, nullptr);
    return out;
}

// The node's location paths (a list of strings); empty when it has none.
std::vector<std::string> locationPathsOf(DEVINST node)
{
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    CONFIGRET result = CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type, nullptr, &size, 0);
    if (result != CR_BUFFER_SMALL || size == 0) {
        LOG_DEBUG("Device %s has no location paths (CONFIGRET %lu)", deviceIdOf(node).c_str(),
                  static_cast<unsigned long>(result));
        return {};
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    result = CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_LocationPaths, &type,
                                      reinterpret_cast<PBYTE>(buffer.data()), &size, 0);
    if (result != CR_SUCCESS || type != DEVPROP_TYPE_STRING_LIST) {
        LOG_DEBUG("Cannot read the location paths of %s (CONFIGRET %lu, type %lu)", deviceIdOf(node).c_str(),
                  static_cast<unsigned long>(result), static_cast<unsigned long>(type));
        return {};
    }
    // The list ends with an empty string; the buffer has room for two more
    // terminators in case the property lacks them.
    std::vector<std::string> paths;
    for (const wchar_t* item = buffer.data(); *item != L'\0';) {
        const std::size_t length = wcslen(item);
        paths.push_back(narrow(item, length));
        item += length + 1;
    }
    return paths;
}

}  // namespace

UsbDeviceLocator::UsbDeviceLocator()
{
    // The set libusb walks: every present device with an interface, in the
    // order the system lists them; those with a host controller interface
    // are the buses.
    const DeviceInfoSet set(
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) {
        LOG_ERROR("Cannot list the USB host controllers (error %lu)", GetLastError());
        return;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(set.get(), index, &info))
            break;
        SP_DEVICE_INTERFACE_DATA hostController{};
        hostController.cbSize = sizeof hostController;
        if (SetupDiEnumDeviceInterfaces(set.get(), &info, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, 0, &hostController))
            controllers_.push_back(info.DevInst);
    }
    LOG_DEBUG("USB host controllers: %lu", static_cast<unsigned long>(controllers_.size()));
}

std::string UsbDeviceLocator::portPathOf(const std::string& deviceInstanceId) const
{
    DEVINST node = 0;
    std::string id = deviceInstanceId;
    if (CM_Locate_DevNodeA(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        LOG_DEBUG("Device %s is not in the device tree", deviceInstanceId.c_str());
        return {};
    }
    // Up to the monitor's USB device (the COM port's own node, or its parent
    // where the port is a function of it).
    int hops = 0;
    while (!isSamBaDeviceId(deviceIdOf(node))) {
        DEVINST parent = 0;
        if (++hops > kMaxAncestors || CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
            LOG_DEBUG("No USB device 03eb:6124 above %s", deviceInstanceId.c_str());
            return {};
        }
        node = parent;
    }
    const DEVINST device = node;
    // Further up to its host controller, for the bus number.
    std::uint8_t bus = 0;
    for (hops = 0; hops <= kMaxAncestors; ++hops) {
        const auto it = std::find(controllers_.begin(), controllers_.end(), node);
        if (it != controllers_.end() && it - controllers_.begin() < 255) {
            bus = static_cast<std::uint8_t>(it - controllers_.begin() + 1);
            break;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
            break;
        node = parent;
    }
    if (bus == 0) {
        LOG_DEBUG("No USB host controller above %s", deviceIdOf(device).c_str());
        return {};
    }
    const std::vector<std::string> paths = locationPathsOf(device);
    std::string portPath = usbPortPathFromLocationPaths(paths, bus);
    LOG_DEBUG("Device %s on bus %u, location %s: port path \"%s\"", deviceIdOf(device).c_str(), bus,
              paths.empty() ? "(none)" : paths.front().c_str(), portPath.c_str());
    return portPath;
}
