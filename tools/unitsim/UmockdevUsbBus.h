// USB devices presented to libusb in this process and its children through
// umockdev: a testbed with one sysfs record and device node per device, and
// an ioctl handler that answers usbfs requests from the device models.
// Needs the umockdev preload library in the process (see usable()).
#pragma once

#include "tools/unitsim/UsbDeviceModel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class UmockdevUsbBus {
public:
    struct Placement {
        std::uint8_t busNumber = 1;
        std::uint8_t port = 1;
        // Leave out the device node so that opening the device fails.
        bool withoutNode = false;
        // Link model: every control transfer is answered this long after
        // it was submitted (the USB round trip).
        std::chrono::microseconds replyLatency{0};
        // Answer this device's requests on a thread of its own: umockdev
        // answers every device of one testbed on one thread, so the modelled
        // waits of one device (its flash) would hold up all the others.
        bool ownThread = false;
    };

    UmockdevUsbBus();
    ~UmockdevUsbBus();
    UmockdevUsbBus(const UmockdevUsbBus&) = delete;
    UmockdevUsbBus& operator=(const UmockdevUsbBus&) = delete;

    // Whether this process runs behind the umockdev preload library; without
    // it nothing reaches the emulated devices. Tests without it skip.
    static bool preloadActive();
    // Why the bus could not start ("" when it did).
    const std::string& failure() const { return failure_; }
    bool started() const { return testbed_ != nullptr; }
    std::string rootDir() const;

    // Plugs the device in; returns a slot id (0 on failure).
    int plug(std::shared_ptr<UsbDeviceModel> model, const Placement& placement);
    // Unplugs a slot at once (remove uevent, then the records).
    void unplug(int slot);
    // Unplugs the slot now and, after the delay, plugs the model in again
    // with a new address (re-enumeration). A null model stays away.
    // Safe to call from inside a device model's request handler. A port
    // other than 0 plugs it in at that port of the root hub instead.
    void reenumerate(int slot, std::shared_ptr<UsbDeviceModel> model, std::chrono::milliseconds delay,
                     std::uint8_t port = 0);
    // Device address of a plugged slot (0 when not plugged).
    std::uint8_t address(int slot) const;
    // Waits until no re-enumeration is pending.
    void settle();
    // Bytes of all control transfers so far (setup packets and data).
    std::uint64_t bytesCarried() const { return carried_; }

    struct Slot;

private:
    friend struct UmockdevUsbBusAccess;
    void worker();
    bool plugLocked(Slot& slot);
    // The slot's own testbed for Placement::ownThread (created on first use).
    struct _UMockdevTestbed* handlerTestbed(Slot& slot);
    void unplugLocked(Slot& slot);

    struct Testbed;
    std::unique_ptr<Testbed> testbed_;
    std::string failure_;
    mutable std::mutex mutex_;
    // Adding and removing devices, from the test's thread and the worker
    // alike: devices at one port share a sysfs path, so a removal still
    // under way must not meet the next device's addition.
    std::mutex testbedMutex_;
    std::condition_variable wake_;
    std::map<int, std::shared_ptr<Slot>> slots_;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int slot;
        bool plug;
        std::shared_ptr<UsbDeviceModel> model;
        std::uint8_t port = 0;  // plug: another port of the root hub (0: the same)
    };
    std::vector<Pending> pending_;
    int nextSlot_ = 1;
    std::uint8_t nextAddress_ = 2;
    std::atomic<std::uint64_t> carried_{0};
    bool stopping_ = false;
    bool acting_ = false;  // the worker carries out a pending action
    std::thread worker_;
};
