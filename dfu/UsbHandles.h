// Owning wrappers for the libusb objects the DFU path holds.
#pragma once

#include "dfu/UsbTransport.h"

#include <libusb.h>

#include <memory>

struct LibusbContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using LibusbContextPtr = std::unique_ptr<libusb_context, LibusbContextDeleter>;

struct LibusbConfigDeleter {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using LibusbConfigPtr = std::unique_ptr<libusb_config_descriptor, LibusbConfigDeleter>;

// Frees the list and drops the list's reference to every device in it.
class LibusbDeviceList {
public:
    explicit LibusbDeviceList(libusb_context* context)
    {
        const ssize_t count = libusb_get_device_list(context, &list_);
        count_ = count < 0 ? 0 : count;
        if (count < 0)
            list_ = nullptr;
    }
    ~LibusbDeviceList()
    {
        if (list_ != nullptr)
            libusb_free_device_list(list_, 1);
    }
    LibusbDeviceList(const LibusbDeviceList&) = delete;
    LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

    ssize_t size() const { return count_; }
    libusb_device* operator[](ssize_t index) const { return list_[index]; }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
};

// One open handle per device, shared by all interfaces of that device;
// libusb_close runs with the last owner.
using SharedDeviceHandle = std::shared_ptr<libusb_device_handle>;
inline SharedDeviceHandle makeSharedDeviceHandle(libusb_device_handle* handle)
{
    return SharedDeviceHandle(handle, [](libusb_device_handle* h) { usbTransport().close(h); });
}
