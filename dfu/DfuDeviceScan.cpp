#include "dfu/DfuDeviceScan.h"

#include "dfu/DfuDriverAdvice.h"
#include "dfu/DfuUtils.h"
#include "dfu/UsbHandles.h"
#include "dfu/UsbPortPath.h"

#include <algorithm>
#include <tuple>

namespace {

// The boot ROM offers exactly "SocId" and "bootloader"; the bootloader at
// least "INFO", "RESET" and "TRACEBUF" besides its flash slots.
constexpr int kBootRomSettings = 2;
constexpr int kFewestBootloaderSettings = 3;

bool lacksUsableDriver(libusb_device* device)
{
#ifdef _WIN32
    libusb_device_handle* raw = nullptr;
    const int result = usbTransport().open(device, &raw);
    if (result == LIBUSB_SUCCESS)
        const SharedDeviceHandle closedAtOnce = makeSharedDeviceHandle(raw);
    return isMissingUsbDriver(result);
#else
    (void)device;
    return false;
#endif
}

}  // namespace

DfuDeviceSummary::Stage dfuStageFromSettingCount(int dfuSettings)
{
    if (dfuSettings == kBootRomSettings)
        return DfuDeviceSummary::Stage::BootRom;
    if (dfuSettings >= kFewestBootloaderSettings)
        return DfuDeviceSummary::Stage::Bootloader;
    return DfuDeviceSummary::Stage::Unknown;
}

std::vector<DfuDeviceSummary> scanDfuDevices(libusb_context* context)
{
    std::vector<DfuDeviceSummary> found;
    LibusbDeviceList devices(context);
    for (ssize_t i = 0; i < devices.size(); ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor dd{};
        const LibusbConfigPtr config = am62DfuConfiguration(device, dd);
        if (!config)
            continue;
        // The same walk as the enumeration's: a device it would leave out
        // for want of a functional descriptor is not listed either.
        const libusb_interface& interface = config->interface[0];
        int dfuSettings = 0;
        bool functionalFound = false;
        DfuFunctionalDescriptor functional{};
        for (int alt = 0; alt < interface.num_altsetting; ++alt) {
            const libusb_interface_descriptor& setting = interface.altsetting[alt];
            if (!isDfuModeSetting(setting))
                continue;
            ++dfuSettings;
            takeFunctionalDescriptor(setting, functionalFound, functional);
        }
        if (dfuSettings == 0 || !functionalFound)
            continue;
        DfuDeviceSummary summary;
        summary.busNumber = libusb_get_bus_number(device);
        summary.deviceAddress = libusb_get_device_address(device);
        summary.vendorId = dd.idVendor;
        summary.productId = dd.idProduct;
        summary.stage = dfuStageFromSettingCount(dfuSettings);
        summary.portPath = usbPortPath(device);
        summary.driverMissing = lacksUsableDriver(device);
        found.push_back(summary);
    }
    std::sort(found.begin(), found.end(), [](const DfuDeviceSummary& a, const DfuDeviceSummary& b) {
        return std::tie(a.busNumber, a.deviceAddress) < std::tie(b.busNumber, b.deviceAddress);
    });
    return found;
}
