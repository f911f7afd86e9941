#include "tools/unitsim/UsbReplayServer.h"

#include "base/RunRecordFormat.h"
#include "base/StringHelpers.h"
#include "crypto/MessageDigest.h"

#include <libusb.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kStringDescriptor = 3;
constexpr std::uint16_t kEnglishUs = 0x0409;

// What the bus hands the host for a libusb result of the record.
int modelResult(int libusbResult)
{
    switch (libusbResult) {
    case LIBUSB_ERROR_PIPE:
        return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return -ENODEV;
    case LIBUSB_ERROR_TIMEOUT:
        return UsbDeviceModel::kNoAnswer;
    case LIBUSB_ERROR_BUSY:
        return -EBUSY;
    default:
        return libusbResult < 0 ? -EIO : libusbResult;
    }
}

bool leavesBus(const UsbReplayStep& step)
{
    return step.result == LIBUSB_ERROR_NO_DEVICE || step.result == LIBUSB_ERROR_NOT_FOUND;
}

}  // namespace

// One device of the record as the bus sees it.
class UsbReplayServer::Device : public UsbDeviceModel {
public:
    Device(UsbReplayServer& server, std::size_t index) : server_(server), index_(index) {}

    std::vector<std::uint8_t> descriptors() const override { return server_.script_.devices[index_].descriptors; }
    int control(const UsbSetupPacket& setup, std::uint8_t* data) override
    {
        // String descriptors come from the record's strings, whenever the
        // host reads them (libusb asks for the language list first).
        if (setup.bmRequestType == 0x80 && setup.bRequest == kGetDescriptor &&
            (setup.wValue >> 8) == kStringDescriptor)
            return stringDescriptor(static_cast<std::uint8_t>(setup.wValue & 0xFF), data, setup.wLength);
        return server_.control(index_, setup, data);
    }
    int setInterface(unsigned interface, unsigned alternate) override
    {
        return server_.setInterface(index_, interface, alternate);
    }
    int reset() override { return server_.reset(index_); }
    bool gone() const override { return server_.gone(index_); }

private:
    int stringDescriptor(std::uint8_t index, std::uint8_t* data, std::uint16_t length) const
    {
        std::vector<std::uint8_t> out;
        if (index == 0) {
            out = {4, kStringDescriptor, kEnglishUs & 0xFF, kEnglishUs >> 8};
        } else {
            const auto& strings = server_.script_.devices[index_].strings;
            const auto found = strings.find(index);
            if (found == strings.end())
                return -EPIPE;
            out = {static_cast<std::uint8_t>(2 + 2 * found->second.size()), kStringDescriptor};
            for (const char c : found->second)
                out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
        }
        const std::size_t count = std::min<std::size_t>(out.size(), length);
        std::memcpy(data, out.data(), count);
        return static_cast<int>(count);
    }

    UsbReplayServer& server_;
    std::size_t index_;
};

UsbReplayServer::UsbReplayServer(const UsbReplayScript& script, std::chrono::microseconds maxWait, int divergedFd)
    : script_(script), maxWait_(maxWait), divergedFd_(divergedFd)
{
}

bool UsbReplayServer::start(UmockdevUsbBus& bus, std::string& error)
{
    bus_ = &bus;
    UmockdevUsbBus::Placement placement;
    placement.busNumber = script_.devices.front().busNumber;
    placement.port = script_.devices.front().port;
    slot_ = bus.plug(std::make_shared<Device>(*this, 0), placement);
    if (slot_ == 0) {
        error = "cannot plug the record's device into the emulated bus";
        return false;
    }
    return true;
}

bool UsbReplayServer::diverged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return diverged_;
}

UsbReplayServer::Divergence UsbReplayServer::divergence() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return divergence_;
}

std::size_t UsbReplayServer::matched() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

std::string UsbReplayServer::pendingText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= script_.steps.size())
        return "";
    const UsbReplayStep& step = script_.steps[next_];
    return format("%s (record line %zu)", step.describe().c_str(), step.line);
}

bool UsbReplayServer::gone(std::size_t device) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device != current_ || currentGone_ || diverged_;
}

void UsbReplayServer::diverge(const std::string& recordHas, std::size_t line, const std::string& hostSent)
{
    diverged_ = true;
    divergence_.exchange = next_ + 1;
    divergence_.line = line;
    divergence_.recordHas = recordHas;
    divergence_.hostSent = hostSent;
    const char one = 1;
    if (::write(divergedFd_, &one, 1) < 0) {
        // The main loop also sees diverged() when the command ends.
    }
}

const UsbReplayStep* UsbReplayServer::take(std::size_t device, const UsbReplayStep& host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (diverged_ || device != current_ || currentGone_)
        return nullptr;
    if (next_ >= script_.steps.size()) {
        diverge(script_.complete ? "nothing more (the record ends here)"
                                 : "nothing more (the record ends here, cut short: no \"end\")",
                0, host.describe());
        return nullptr;
    }
    const UsbReplayStep& expected = script_.steps[next_];
    bool same = expected.kind == host.kind;
    if (same && host.kind == UsbReplayStep::Kind::Control) {
        same = std::memcmp(expected.setup, host.setup, sizeof host.setup) == 0;
        if (same && !host.in()) {
            if (expected.sent.digestOnly)
                same = host.sent.length == expected.sent.length && host.sent.sha256 == expected.sent.sha256;
            else
                same = host.sent.bytes == expected.sent.bytes;
        }
    } else if (same && host.kind == UsbReplayStep::Kind::Alternate) {
        same = expected.interface == host.interface && expected.alternate == host.alternate;
    }
    if (!same) {
        diverge(expected.describe(), expected.line, host.describe());
        return nullptr;
    }
    ++next_;
    return &expected;
}

void UsbReplayServer::wait(std::chrono::microseconds span) const
{
    if (maxWait_.count() > 0 && span > maxWait_)
        span = maxWait_;
    if (span.count() > 0)
        std::this_thread::sleep_for(span);
}

void UsbReplayServer::moveOn(const UsbReplayStep& step)
{
    // The record shows the device leave (its request failed for want of a
    // device) or the next request going to a device that appeared later.
    std::size_t nextDevice = step.device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ < script_.steps.size())
            nextDevice = script_.steps[next_].device;
        else if (leavesBus(step) && step.device + 1 < script_.devices.size())
            nextDevice = step.device + 1;
        if (nextDevice == step.device && !leavesBus(step))
            return;
        currentGone_ = true;
    }
    std::shared_ptr<UsbDeviceModel> model;
    std::chrono::microseconds delay{0};
    if (nextDevice != step.device) {
        const UsbReplayDevice& next = script_.devices[nextDevice];
        model = std::make_shared<Device>(*this, nextDevice);
        delay = next.at > step.ended ? next.at - step.ended : std::chrono::microseconds(0);
        if (maxWait_.count() > 0 && delay > maxWait_)
            delay = maxWait_;
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = nextDevice;
        currentGone_ = false;
    }
    bus_->reenumerate(slot_, model, std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                      nextDevice != step.device ? script_.devices[nextDevice].port : 0);
}

int UsbReplayServer::answer(const UsbReplayStep& step)
{
    wait(step.ended - step.started);
    moveOn(step);
    return modelResult(step.result);
}

int UsbReplayServer::control(std::size_t device, const UsbSetupPacket& setup, std::uint8_t* data)
{
    UsbReplayStep host;
    host.kind = UsbReplayStep::Kind::Control;
    const std::uint8_t bytes[8] = {setup.bmRequestType,
                                   setup.bRequest,
                                   static_cast<std::uint8_t>(setup.wValue & 0xFF),
                                   static_cast<std::uint8_t>(setup.wValue >> 8),
                                   static_cast<std::uint8_t>(setup.wIndex & 0xFF),
                                   static_cast<std::uint8_t>(setup.wIndex >> 8),
                                   static_cast<std::uint8_t>(setup.wLength & 0xFF),
                                   static_cast<std::uint8_t>(setup.wLength >> 8)};
    std::memcpy(host.setup, bytes, sizeof bytes);
    if (!host.in() && setup.wLength > 0) {
        ByteBuffer sent(data, data + setup.wLength);
        host.sent.length = sent.size();
        if (sent.size() > runrecord::kDigestAbove) {
            host.sent.digestOnly = true;
            {
                MessageDigest digest(DigestAlgorithm::SHA256);
                digest.update(sent.data(), sent.size());
                std::uint8_t out[MessageDigest::kMaxSize];
                digest.final(out);
                std::copy(out, out + host.sent.sha256.size(), host.sent.sha256.begin());
            }
            // This runs on umockdev's ioctl thread, which does not end
            // through OpenSSL's thread-exit clean-up: its thread state
            // (the error queue) is given back here rather than lost.
            OPENSSL_thread_stop();
        } else {
            host.sent.bytes = std::move(sent);
        }
    }
    const UsbReplayStep* step = take(device, host);
    if (step == nullptr)
        return -ENODEV;
    if (step->in() && step->result > 0)
        std::memcpy(data, step->answer.data(), step->answer.size());
    return answer(*step);
}

int UsbReplayServer::setInterface(std::size_t device, unsigned interface, unsigned alternate)
{
    UsbReplayStep host;
    host.kind = UsbReplayStep::Kind::Alternate;
    host.interface = static_cast<int>(interface);
    host.alternate = static_cast<int>(alternate);
    const UsbReplayStep* step = take(device, host);
    return step == nullptr ? -ENODEV : answer(*step);
}

int UsbReplayServer::reset(std::size_t device)
{
    UsbReplayStep host;
    host.kind = UsbReplayStep::Kind::Reset;
    const UsbReplayStep* step = take(device, host);
    return step == nullptr ? -ENODEV : answer(*step);
}
