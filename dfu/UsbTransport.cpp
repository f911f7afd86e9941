#include "dfu/UsbTransport.h"

#include <mutex>

namespace {

std::mutex transportMutex;
std::shared_ptr<UsbTransport> replaced;

UsbTransport& defaultTransport()
{
    static LibusbTransport transport;
    return transport;
}

}  // namespace

int LibusbTransport::open(libusb_device* device, libusb_device_handle** handle)
{
    return libusb_open(device, handle);
}

void LibusbTransport::close(libusb_device_handle* handle)
{
    libusb_close(handle);
}

int LibusbTransport::claimInterface(libusb_device_handle* handle, int interface)
{
    return libusb_claim_interface(handle, interface);
}

int LibusbTransport::releaseInterface(libusb_device_handle* handle, int interface)
{
    return libusb_release_interface(handle, interface);
}

int LibusbTransport::setAlternateSetting(libusb_device_handle* handle, int interface, int alternate)
{
    return libusb_set_interface_alt_setting(handle, interface, alternate);
}

int LibusbTransport::controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                                     std::uint16_t value, std::uint16_t index, unsigned char* data,
                                     std::uint16_t length, unsigned timeoutMs)
{
    return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
}

int LibusbTransport::stringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                           int length)
{
    return libusb_get_string_descriptor_ascii(handle, index, data, length);
}

int LibusbTransport::resetDevice(libusb_device_handle* handle)
{
    return libusb_reset_device(handle);
}

UsbTransport& usbTransport()
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return replaced ? *replaced : defaultTransport();
}

std::shared_ptr<UsbTransport> setUsbTransport(std::shared_ptr<UsbTransport> transport)
{
    std::lock_guard<std::mutex> lock(transportMutex);
    std::shared_ptr<UsbTransport> previous = std::move(replaced);
    replaced = std::move(transport);
    return previous;
}
