// A USB transport that writes every call on the transport below it into the
// run's record: the AM62 devices a listing saw (descriptors and port), a
// device that left, open and close, claim and release, alternate settings,
// each control transfer with its setup packet, data and result, string
// descriptors and resets. The DFU layers above see no difference.
#pragma once

#include "dfu/UsbTransport.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

class RunRecord;

class RecordingUsbTransport : public UsbTransport {
public:
    RecordingUsbTransport(std::shared_ptr<UsbTransport> inner, std::shared_ptr<RunRecord> record);

    void deviceSeen(libusb_device* device, const libusb_device_descriptor& descriptor,
                    const libusb_config_descriptor& config) override;
    void listingDone() override;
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

private:
    using Address = std::pair<unsigned, unsigned>;  // bus, device address

    std::shared_ptr<UsbTransport> inner_;
    std::shared_ptr<RunRecord> record_;
    // Devices recorded as present, and those the listing under way saw:
    // a device is recorded when it appears and when it leaves, not at each
    // of the many listings of a wait.
    std::set<Address> present_;
    std::set<Address> seenNow_;
};
