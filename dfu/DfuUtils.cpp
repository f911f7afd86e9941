#include "dfu/DfuUtils.h"

#include "dfu/DfuDriverAdvice.h"
#include "dfu/UsbPortPath.h"

#include "base/PermissionHint.h"
#include "base/diag_api.h"

#include <cstring>

namespace {

constexpr std::uint8_t kDfuFunctionalType = 0x21;
constexpr std::uint8_t kDfuClass = 0xFE;
constexpr std::uint8_t kDfuSubClass = 0x01;
constexpr std::uint8_t kDfuModeProtocol = 0x02;

}  // namespace

bool findDfuFunctionalDescriptor(const std::uint8_t* extra, std::size_t length, DfuFunctionalDescriptor& descriptor)
{
    if (extra == nullptr || length <= 8)
        return false;
    std::size_t offset = 0;
    while (length - offset >= 2) {
        const std::uint8_t descriptorLength = extra[offset];
        const std::uint8_t descriptorType = extra[offset + 1];
        if (descriptorLength == 0) {
            LOG_ERROR("Invalid descriptor data");
            return false;
        }
        if (descriptorType == kDfuFunctionalType) {
            if (descriptorLength != sizeof(DfuFunctionalDescriptor) ||
                length - offset < sizeof(DfuFunctionalDescriptor)) {
                LOG_ERROR("Invalid DFU interface descriptor");
                return false;
            }
            std::memcpy(&descriptor, extra + offset, sizeof descriptor);
            return true;
        }
        offset += descriptorLength;
        if (offset > length)
            break;
    }
    return false;
}

LibusbConfigPtr am62DfuConfiguration(libusb_device* device, libusb_device_descriptor& descriptor)
{
    descriptor = {};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return nullptr;
    if (descriptor.idVendor != dfu::kAm62VendorId || descriptor.idProduct != dfu::kAm62ProductId ||
        descriptor.bNumConfigurations != 1)
        return nullptr;
    libusb_config_descriptor* rawConfig = nullptr;
    if (libusb_get_config_descriptor(device, 0, &rawConfig) != LIBUSB_SUCCESS)
        return nullptr;
    LibusbConfigPtr config(rawConfig);
    if (config->bNumInterfaces != 1)
        return nullptr;
    return config;
}

bool isDfuModeSetting(const libusb_interface_descriptor& setting)
{
    return setting.bInterfaceClass == kDfuClass && setting.bInterfaceSubClass == kDfuSubClass &&
           setting.bInterfaceProtocol == kDfuModeProtocol;
}

void takeFunctionalDescriptor(const libusb_interface_descriptor& setting, bool& found,
                              DfuFunctionalDescriptor& descriptor)
{
    if (setting.extra_length <= 0)
        return;
    descriptor = {};
    found = findDfuFunctionalDescriptor(setting.extra, static_cast<std::size_t>(setting.extra_length), descriptor);
}

DfuDeviceList listDfuDevices(libusb_context* context, bool quiet, const std::string& portPath)
{
    DfuDeviceList list;
    LibusbDeviceList devices(context);

    for (ssize_t i = 0; i < devices.size() && list.ok; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor dd{};
        const LibusbConfigPtr config = am62DfuConfiguration(device, dd);
        if (!config)
            continue;
        // Another unit's device is left alone: another run may be using it.
        const std::string devicePortPath = usbPortPath(device);
        if (!portPath.empty() && devicePortPath != portPath)
            continue;
        usbTransport().deviceSeen(device, dd, *config);

        const std::uint8_t busNumber = libusb_get_bus_number(device);
        const std::uint8_t deviceAddress = libusb_get_device_address(device);
        SharedDeviceHandle handle;
        DfuInterfaceMap map;
        DfuFunctionalDescriptor functional{};
        bool functionalFound = false;
        bool failed = false;

        const libusb_interface& interface = config->interface[0];
        for (int alt = 0; alt < interface.num_altsetting; ++alt) {
            const libusb_interface_descriptor& id = interface.altsetting[alt];
            if (!isDfuModeSetting(id))
                continue;
            takeFunctionalDescriptor(id, functionalFound, functional);
            if (!handle) {
                libusb_device_handle* raw = nullptr;
                const int result = usbTransport().open(device, &raw);
                if (result != LIBUSB_SUCCESS && isMissingUsbDriver(result)) {
                    DIAG_AT(kDiagProgram, quiet ? kLogDebug : kLogError, "%s",
                            missingUsbDriverText(usbUnitPlace(devicePortPath, busNumber, deviceAddress)).c_str());
                    list.missingDriver = true;
                    failed = true;
                    break;
                }
                if (result != LIBUSB_SUCCESS) {
                    DIAG_AT(kDiagProgram, quiet ? kLogDebug : kLogError,
                            "Cannot open DFU device %04x:%04x found on devnum %i (%s)%s", dd.idVendor, dd.idProduct,
                            deviceAddress, libusb_error_name(result), "");
#ifndef _WIN32
                    // The advice names udev rules and groups, which only this platform has.
                    if (result == LIBUSB_ERROR_ACCESS)
                        DIAG_AT(kDiagProgram, quiet ? kLogDebug : kLogWarning, "%s", kPermissionHint);
#endif
                    failed = true;
                    break;
                }
                handle = makeSharedDeviceHandle(raw);
            }
            if (id.iInterface == 0)
                continue;
            unsigned char name[128] = {};
            const int nameLength = usbTransport().stringDescriptorAscii(handle.get(), id.iInterface, name, 127);
            if (nameLength <= 0)
                continue;

            DfuInterface::Identity identity;
            identity.busNumber = busNumber;
            identity.deviceAddress = deviceAddress;
            identity.vendorId = dd.idVendor;
            identity.productId = dd.idProduct;
            identity.deviceRelease = dd.bcdDevice;
            identity.interfaceNumber = id.bInterfaceNumber;
            identity.alternateSetting = id.bAlternateSetting;
            identity.selectAlternateSetting = true;
            identity.maxPacketSize0 = dd.bMaxPacketSize0;
            identity.portPath = devicePortPath;
            std::string text(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nameLength));
            map.insert_or_assign(text, std::make_unique<DfuInterface>(identity, text, handle));
        }

        if (functionalFound) {
            for (auto& entry : map)
                entry.second->setFunctionalDescriptor(functional);
        } else {
            map.clear();
        }
        if (failed) {
            list.ok = false;
            break;
        }
        if (!map.empty())
            list.devices.insert_or_assign(
                DfuDeviceKey{busNumber, deviceAddress, dd.idVendor, dd.idProduct, devicePortPath}, std::move(map));
    }
    // A listing cut short does not show which devices left.
    if (list.ok)
        usbTransport().listingDone();
    return list;
}
