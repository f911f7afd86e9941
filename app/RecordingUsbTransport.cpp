#include "app/RecordingUsbTransport.h"

#include "app/RunRecord.h"
#include "base/RunRecordFormat.h"
#include "base/StringHelpers.h"
#include "dfu/UsbPortPath.h"

#include <vector>

namespace {

void appendWord(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The device descriptor and the configuration's descriptor set as the
// device sends them, rebuilt from what libusb parsed.
std::vector<std::uint8_t> descriptorBytes(const libusb_device_descriptor& d, const libusb_config_descriptor& c)
{
    std::vector<std::uint8_t> out{d.bLength, d.bDescriptorType};
    appendWord(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    appendWord(out, d.idVendor);
    appendWord(out, d.idProduct);
    appendWord(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});

    const std::size_t configAt = out.size();
    out.insert(out.end(), {c.bLength, c.bDescriptorType, 0, 0, c.bNumInterfaces, c.bConfigurationValue,
                           c.iConfiguration, c.bmAttributes, c.MaxPower});
    out.insert(out.end(), c.extra, c.extra + c.extra_length);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface& interface = c.interface[i];
        for (int alt = 0; alt < interface.num_altsetting; ++alt) {
            const libusb_interface_descriptor& s = interface.altsetting[alt];
            out.insert(out.end(), {s.bLength, s.bDescriptorType, s.bInterfaceNumber, s.bAlternateSetting,
                                   s.bNumEndpoints, s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol,
                                   s.iInterface});
            out.insert(out.end(), s.extra, s.extra + s.extra_length);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = s.endpoint[e];
                out.insert(out.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes});
                appendWord(out, ep.wMaxPacketSize);
                out.push_back(ep.bInterval);
                out.insert(out.end(), ep.extra, ep.extra + ep.extra_length);
            }
        }
    }
    const std::size_t total = out.size() - configAt;
    out[configAt + 2] = static_cast<std::uint8_t>(total & 0xFF);
    out[configAt + 3] = static_cast<std::uint8_t>(total >> 8);
    return out;
}

}  // namespace

RecordingUsbTransport::RecordingUsbTransport(std::shared_ptr<UsbTransport> inner, std::shared_ptr<RunRecord> record)
    : inner_(std::move(inner)), record_(std::move(record))
{
}

void RecordingUsbTransport::deviceSeen(libusb_device* device, const libusb_device_descriptor& descriptor,
                                       const libusb_config_descriptor& config)
{
    inner_->deviceSeen(device, descriptor, config);
    const Address address{libusb_get_bus_number(device), libusb_get_device_address(device)};
    seenNow_.insert(address);
    if (!present_.insert(address).second)
        return;
    const std::string port = usbPortPath(device);
    const std::vector<std::uint8_t> bytes = descriptorBytes(descriptor, config);
    record_->event(format("usb-device %u %u %s ", address.first, address.second, port.empty() ? "-" : port.c_str()) +
                   RunRecord::receivedField(bytes.data(), bytes.size()));
}

void RecordingUsbTransport::listingDone()
{
    inner_->listingDone();
    for (auto it = present_.begin(); it != present_.end();) {
        if (seenNow_.count(*it) == 0) {
            record_->event(format("usb-gone %u %u", it->first, it->second));
            it = present_.erase(it);
        } else {
            ++it;
        }
    }
    seenNow_.clear();
}

int RecordingUsbTransport::open(libusb_device* device, libusb_device_handle** handle)
{
    const int result = inner_->open(device, handle);
    record_->event(format("usb-open %u %u %d", static_cast<unsigned>(libusb_get_bus_number(device)),
                          static_cast<unsigned>(libusb_get_device_address(device)), result));
    return result;
}

void RecordingUsbTransport::close(libusb_device_handle* handle)
{
    inner_->close(handle);
    record_->event("usb-close");
}

int RecordingUsbTransport::claimInterface(libusb_device_handle* handle, int interface)
{
    const int result = inner_->claimInterface(handle, interface);
    record_->event(format("usb-claim %d %d", interface, result));
    return result;
}

int RecordingUsbTransport::releaseInterface(libusb_device_handle* handle, int interface)
{
    const int result = inner_->releaseInterface(handle, interface);
    record_->event(format("usb-release %d %d", interface, result));
    return result;
}

int RecordingUsbTransport::setAlternateSetting(libusb_device_handle* handle, int interface, int alternate)
{
    const int result = inner_->setAlternateSetting(handle, interface, alternate);
    record_->event(format("usb-alt %d %d %d", interface, alternate, result));
    return result;
}

int RecordingUsbTransport::controlTransfer(libusb_device_handle* handle, std::uint8_t requestType,
                                           std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                           unsigned char* data, std::uint16_t length, unsigned timeoutMs)
{
    const long long started = record_->now();
    const int result = inner_->controlTransfer(handle, requestType, request, value, index, data, length, timeoutMs);
    const std::uint8_t setup[8] = {requestType,
                                   request,
                                   static_cast<std::uint8_t>(value & 0xFF),
                                   static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(index & 0xFF),
                                   static_cast<std::uint8_t>(index >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF),
                                   static_cast<std::uint8_t>(length >> 8)};
    // What the host sent (a long download as its digest), or what the unit
    // answered, as it came.
    const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
    const std::string field = in ? RunRecord::receivedField(data, result > 0 ? static_cast<std::size_t>(result) : 0)
                                 : RunRecord::sentField(data, length);
    record_->event(format("usb-control %lld ", started) + RunRecord::receivedField(setup, sizeof setup) +
                   format(" %d ", result) + field);
    return result;
}

int RecordingUsbTransport::stringDescriptorAscii(libusb_device_handle* handle, std::uint8_t index,
                                                 unsigned char* data, int length)
{
    const int result = inner_->stringDescriptorAscii(handle, index, data, length);
    record_->event(format("usb-string %u %d ", static_cast<unsigned>(index), result) +
                   RunRecord::receivedField(data, result > 0 ? static_cast<std::size_t>(result) : 0));
    return result;
}

int RecordingUsbTransport::resetDevice(libusb_device_handle* handle)
{
    const int result = inner_->resetDevice(handle);
    record_->event(format("usb-reset %d", result));
    return result;
}
