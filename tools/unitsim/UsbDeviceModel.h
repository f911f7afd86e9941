// A USB device as the emulated bus sees it: its descriptors and its answers
// to the requests of the default control pipe.
#pragma once

#include <cstdint>
#include <vector>

struct UsbSetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // Device descriptor followed by the configuration descriptor set, as the
    // kernel exposes them in sysfs.
    virtual std::vector<std::uint8_t> descriptors() const = 0;
    // What control returns for a request the device never answers: the
    // transfer stays pending until the host gives up on it.
    static constexpr int kNoAnswer = -0x10000;

    // data holds wLength bytes: the payload of an OUT request, room for the
    // answer of an IN request. Returns the bytes transferred, a negative
    // errno (-EPIPE for a stall) or kNoAnswer.
    virtual int control(const UsbSetupPacket& setup, std::uint8_t* data) = 0;
    virtual int setInterface(unsigned interface, unsigned alternate) = 0;
    // A bus reset; a negative errno such as -ENODEV when the device goes away.
    virtual int reset() = 0;
    // The device left the bus on its own accord (all requests fail).
    virtual bool gone() const = 0;
};
