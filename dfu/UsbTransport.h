// The calls through which the DFU path reaches a USB device: opening and
// closing it, claiming an interface, choosing an alternate setting, control
// transfers, string descriptors and resets, and the devices a listing saw.
// The libusb implementation is the default; a decorator (the run's record)
// can be put in front of it without any layer above knowing.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>

class UsbTransport {
public:
    virtual ~UsbTransport() = default;

    // A listing met this AM62 DFU device (its descriptors as the system
    // keeps them); listingDone() follows each listing.
    virtual void deviceSeen(libusb_device* device, const libusb_device_descriptor& descriptor,
                            const libusb_config_descriptor& config) = 0;
    virtual void listingDone() = 0;

    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int claimInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int setAlternateSetting(libusb_device_handle* handle, int interface, int alternate) = 0;
    // As libusb_control_transfer: the bytes transferred or a libusb error.
    virtual int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                                std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                                unsigned timeoutMs) = 0;
    virtual int stringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                      int length) = 0;
    virtual int resetDevice(libusb_device_handle* handle) = 0;
};

// Straight to libusb.
class LibusbTransport : public UsbTransport {
public:
    void deviceSeen(libusb_device*, const libusb_device_descriptor&, const libusb_config_descriptor&) override {}
    void listingDone() override {}
    int open(libusb_device* device, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    int claimInterface(libusb_device_handle* handle, int interface) override;
    int releaseInterface(libusb_device_handle* handle, int interface) override;
    int setAlternateSetting(libusb_device_handle* handle, int interface, int alternate) override;
    int controlTransfer(libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                        std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length,
                        unsigned timeoutMs) override;
    int stringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                              int length) override;
    int resetDevice(libusb_device_handle* handle) override;
};

// The process-wide transport (LibusbTransport unless replaced).
UsbTransport& usbTransport();
// Replaces it; null restores the default. Returns the one it replaced
// (null when that was the default).
std::shared_ptr<UsbTransport> setUsbTransport(std::shared_ptr<UsbTransport> transport);
