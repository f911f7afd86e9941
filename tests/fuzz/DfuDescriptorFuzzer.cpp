// The descriptor walk of the DFU enumeration on a device's alternate
// settings as libusb hands them over: class codes and the extra descriptor
// bytes behind each, which the device alone decides. Each extra block sits
// in a buffer of exactly its size, so any read past it is caught.
#include "dfu/DfuUtils.h"
#include "tests/fuzz/FuzzQuiet.h"

#include <algorithm>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzQuietDiagnostics();
    // The whole input as the extra bytes of one setting.
    {
        std::vector<std::uint8_t> extra(data, data + size);
        DfuFunctionalDescriptor descriptor{};
        if (findDfuFunctionalDescriptor(extra.empty() ? nullptr : extra.data(), extra.size(), descriptor) &&
            (descriptor.bLength != 9 || descriptor.bDescriptorType != 0x21))
            __builtin_trap();
    }

    // Then as settings: class, subclass, protocol, extra length, extra bytes.
    std::vector<std::unique_ptr<std::uint8_t[]>> extras;
    std::vector<libusb_interface_descriptor> settings;
    std::size_t at = 0;
    while (at + 4 <= size && settings.size() < 16) {
        libusb_interface_descriptor setting{};
        setting.bLength = 9;
        setting.bDescriptorType = LIBUSB_DT_INTERFACE;
        setting.bAlternateSetting = static_cast<std::uint8_t>(settings.size());
        setting.bInterfaceClass = data[at];
        setting.bInterfaceSubClass = data[at + 1];
        setting.bInterfaceProtocol = data[at + 2];
        std::size_t length = data[at + 3];
        at += 4;
        if (length > size - at)
            length = size - at;
        if (length > 0) {
            extras.push_back(std::make_unique<std::uint8_t[]>(length));
            std::copy_n(data + at, length, extras.back().get());
            setting.extra = extras.back().get();
        }
        setting.extra_length = static_cast<int>(length);
        at += length;
        settings.push_back(setting);
    }
    bool found = false;
    DfuFunctionalDescriptor descriptor{};
    for (const libusb_interface_descriptor& setting : settings) {
        if (isDfuModeSetting(setting))
            takeFunctionalDescriptor(setting, found, descriptor);
    }
    if (found && (descriptor.bLength != 9 || descriptor.bDescriptorType != 0x21))
        __builtin_trap();
    return 0;
}
