#include "tools/unitsim/UmockdevUsbBus.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

namespace {

// Drops one reference, so that a request handler can leave early without releasing what it
// resolved.
struct GObjectDeleter {
    void operator()(gpointer object) const
    {
        if (object != nullptr)
            g_object_unref(object);
    }
};
using IoctlDataPtr = std::unique_ptr<UMockdevIoctlData, GObjectDeleter>;

// Follows the pointer at offset in data and gives a local copy of length bytes of the client's
// memory, or null on failure. Changes to the copy go back when the request is completed, so
// results must be written before that.
IoctlDataPtr resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr)
        g_error_free(error);
    return IoctlDataPtr(child);
}

// Writes two lowercase digits per byte: 0x12 0x01 becomes "1201".
std::string hexText(const std::vector<std::uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

}  // namespace

// Owns the shared testbed. The folder's path is kept beside it because it is still needed after
// the object is released.
struct UmockdevUsbBus::Testbed {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    ~Testbed()
    {
        if (testbed != nullptr)
            g_object_unref(testbed);
        // The testbed removes its folder itself; make sure nothing is left.
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
};

// One plugged or unplugged device. The request handler holds a plain pointer to it, so the handler
// has to be detached before a slot is destroyed.
struct UmockdevUsbBus::Slot {
    int id = 0;
    Placement placement;
    std::mutex mutex;  // one request at a time per device
    std::shared_ptr<UsbDeviceModel> model;
    bool plugged = false;
    // The device number on the bus; the worker gives the slot a new one each time it plugs it in
    // again.
    std::uint8_t address = 0;
    std::string sysPath;
    std::string devNode;
    UMockdevIoctlBase* handler = nullptr;
    // With Placement::ownThread: a testbed of the slot's own, whose worker
    // thread answers the requests, and the link to its socket in the shared
    // testbed, where the host looks for it.
    UMockdevTestbed* handlerTestbed = nullptr;
    std::string handlerRoot;
    std::string socketLink;
    // Each open of the device node (a client: one per process here) reaps
    // only its own URBs and claims interfaces for itself alone, as usbfs
    // does for each file descriptor. The clients are referenced so that a
    // closed one's address is not taken by the next while it is listed.
    struct Client {
        std::deque<unsigned long> completed;   // client addresses of URBs to reap
        std::deque<unsigned long> unanswered;  // URBs the device left pending
        std::chrono::steady_clock::time_point lastRequest{};
    };
    // umockdev does not always tell of a client that was killed while a
    // request of its own was under way, where the kernel would have closed
    // its file descriptor and released its claims. A living client with URBs
    // in flight asks to reap them every few milliseconds; one that has had
    // URBs in flight and asked nothing for half a second is taken for dead.
    bool presumedDead(UMockdevIoctlClient* key) const
    {
        const auto it = clients.find(key);
        // A holder that is no longer listed has closed the node, so its claim does not count.
        if (it == clients.end())
            return true;
        const Client& c = it->second;
        return (!c.completed.empty() || !c.unanswered.empty()) &&
               std::chrono::steady_clock::now() - c.lastRequest > std::chrono::milliseconds(500);
    }
    std::map<UMockdevIoctlClient*, Client> clients;
    std::map<unsigned, UMockdevIoctlClient*> claims;  // interface number: the client holding it
    // Byte counter shared by the slots of a bus; null means that nothing is counted.
    std::atomic<std::uint64_t>* carried = nullptr;

    ~Slot()
    {
        // The references to the clients are given back before the slot's own testbed goes.
        dropClosedClients(true);
        if (handlerTestbed != nullptr) {
            g_object_unref(handlerTestbed);
            std::error_code ignored;
            std::filesystem::remove_all(handlerRoot, ignored);
        }
    }

    // Finds or adds the entry of a client. The reference taken here is given back in
    // dropClosedClients(), and the returned entry stays valid while others are added or removed,
    // as std::map guarantees.
    Client& client(UMockdevIoctlClient* key)
    {
        auto it = clients.find(key);
        if (it == clients.end()) {
            g_object_ref(key);
            it = clients.emplace(key, Client{}).first;
        }
        return it->second;
    }
    // Forgets the clients that closed the device node, and their claims.
    void dropClosedClients(bool all)
    {
        for (auto it = clients.begin(); it != clients.end();) {
            UMockdevIoctlClient* key = it->first;
            if (!all && umockdev_ioctl_client_get_connected(key)) {
                ++it;
                continue;
            }
            // The claims go before the reference does: once the client is released, a new one
            // could get the same address and pass for the holder.
            std::erase_if(claims, [key](const auto& claim) { return claim.second == key; });
            g_object_unref(key);
            it = clients.erase(it);
        }
    }
};

struct UmockdevUsbBusAccess {
    static gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
};

// Answers one ioctl of the host. Each path completes the client exactly once, and TRUE tells
// umockdev that the request has been dealt with. The slot's mutex is held throughout, so the model
// sees one request at a time.
gboolean UmockdevUsbBusAccess::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* slot = static_cast<UmockdevUsbBus::Slot*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(slot->mutex);

    // The ioctl returns -1 and errno is set to this positive code.
    auto fail = [client](int error) { umockdev_ioctl_client_complete(client, -1, error); };
    auto succeed = [client](long result) { umockdev_ioctl_client_complete(client, result, 0); };
    const bool gone = !slot->plugged || slot->model == nullptr || slot->model->gone();
    // Closed clients go first, so that their claims cannot block the request at hand.
    slot->dropClosedClients(false);
    UmockdevUsbBus::Slot::Client& own = slot->client(client);
    // Any request counts as a sign of life for presumedDead(), not just an attempt to reap.
    own.lastRequest = std::chrono::steady_clock::now();

    // Reaping comes before the check for a missing device, so URBs that finished before the unplug
    // can still be collected; after the last one the client gets ENODEV.
    switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (own.completed.empty()) {
            // While a request stays unanswered the host keeps asking; a short
            // pause keeps it from spinning until its timeout.
            if (!gone && !own.unanswered.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fail(gone ? ENODEV : EAGAIN);
            return TRUE;
        }
        IoctlDataPtr target = resolve(arg, 0, sizeof(void*));
        // Checked before the queue is touched, so a failure here loses no finished URB.
        if (!target) {
            fail(EFAULT);
            return TRUE;
        }
        const unsigned long address = own.completed.front();
        own.completed.pop_front();
        // The client gets back the address of its own URB, by which it recognises the transfer.
        std::memcpy(target->data, &address, sizeof address);
        succeed(0);
        return TRUE;
    }
    default:
        break;
    }
    if (gone) {
        fail(ENODEV);
        return TRUE;
    }

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        IoctlDataPtr caps = resolve(arg, 0, sizeof(std::uint32_t));
        if (!caps) {
            fail(EFAULT);
            break;
        }
        // No optional usbfs feature is announced, so the host has to keep to the basic requests.
        const std::uint32_t value = 0;
        std::memcpy(caps->data, &value, sizeof value);
        succeed(0);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {  // how libusb claims its interfaces again after a reset
        // Each request starts with the interface number.
        IoctlDataPtr data = resolve(arg, 0, sizeof(unsigned));
        if (!data) {
            fail(EFAULT);
            break;
        }
        unsigned interface = 0;
        std::memcpy(&interface, data->data, sizeof interface);
        auto holder = slot->claims.find(interface);
        if (request == USBDEVFS_RELEASEINTERFACE) {
            // Only the client that holds an interface can release it.
            if (holder == slot->claims.end() || holder->second != client) {
                fail(EINVAL);
                break;
            }
            slot->claims.erase(holder);
        } else if (holder != slot->claims.end() && holder->second != client &&
                   !slot->presumedDead(holder->second)) {
            fail(EBUSY);
            break;
        } else {
            // Reached for a free interface, for one this client already holds, and for one whose
            // holder is presumed dead, which thereby loses it.
            slot->claims[interface] = client;
        }
        succeed(0);
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        IoctlDataPtr data = resolve(arg, 0, sizeof(usbdevfs_setinterface));
        if (!data) {
            fail(EFAULT);
            break;
        }
        usbdevfs_setinterface value{};
        std::memcpy(&value, data->data, sizeof value);
        const int result = slot->model->setInterface(value.interface, value.altsetting);
        // The model reports failures as negative errno values, while fail() takes the positive
        // code.
        if (result < 0)
            fail(-result);
        else
            succeed(0);
        break;
    }
    case USBDEVFS_RESET: {
        // The claims are left as they are, so a client that claims its interfaces again after the
        // reset still finds itself the holder.
        const int result = slot->model->reset();
        if (result < 0)
            fail(-result);
        else
            succeed(0);
        break;
    }
    case USBDEVFS_GET_SPEED:
        succeed(3);  // high speed
        break;
    case USBDEVFS_SUBMITURB: {
        IoctlDataPtr urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!urbData) {
            fail(EFAULT);
            break;
        }
        usbdevfs_urb urb{};
        std::memcpy(&urb, urbData->data, sizeof urb);
        // Only control transfers on endpoint 0 are served. The mask removes the direction bit, so
        // 0x00 and 0x80 both pass, and the buffer must hold at least the 8-byte setup packet.
        if (urb.type != USBDEVFS_URB_TYPE_CONTROL || (urb.endpoint & 0x7F) != 0 || urb.buffer_length < 8) {
            fail(EINVAL);
            break;
        }
        // The buffer is a second pointer inside the URB, so it is resolved through the URB's data
        // and not through arg.
        IoctlDataPtr buffer = resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                                      static_cast<std::size_t>(urb.buffer_length));
        if (!buffer) {
            fail(EFAULT);
            break;
        }
        UsbSetupPacket setup;
        // The setup packet is little-endian on the wire: 80 06 00 01 00 00 12 00 gives wValue
        // 0x0100 and wLength 18.
        const std::uint8_t* raw = buffer->data;
        setup.bmRequestType = raw[0];
        setup.bRequest = raw[1];
        setup.wValue = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
        setup.wIndex = static_cast<std::uint16_t>(raw[4] | (raw[5] << 8));
        setup.wLength = static_cast<std::uint16_t>(raw[6] | (raw[7] << 8));
        // The model must not be asked for more than the buffer holds: a buffer of 26 bytes leaves
        // room for 18, so a wLength of 64 is cut to 18.
        const int room = urb.buffer_length - 8;
        if (setup.wLength > room)
            setup.wLength = static_cast<std::uint16_t>(room);
        // The data stage lies right behind the setup packet, in the same buffer for both
        // directions.
        const int result = slot->model->control(setup, buffer->data + 8);
        if (result == UsbDeviceModel::kNoAnswer) {
            // The submission itself succeeds, but the URB cannot be reaped until the host discards
            // it.
            own.unanswered.push_back(urbData->client_addr);
            succeed(0);
            break;
        }
        // A failed transfer still counts as submitted; the host finds the error in the URB's
        // status, with an actual length of 0.
        const int status = result < 0 ? result : 0;
        const int actual = result < 0 ? 0 : std::min(result, static_cast<int>(setup.wLength));
        // The result is stored now because the later reap passes on only the URB's address.
        std::memcpy(urbData->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
        std::memcpy(urbData->data + offsetof(usbdevfs_urb, actual_length), &actual, sizeof actual);
        // The setup packet counts too, so a reply of 18 bytes adds 26.
        if (slot->carried != nullptr)
            *slot->carried += 8u + static_cast<unsigned>(actual);
        // The sleep keeps the slot's mutex, so other requests to this device wait as well.
        if (slot->placement.replyLatency.count() > 0)
            std::this_thread::sleep_for(slot->placement.replyLatency);
        own.completed.push_back(urbData->client_addr);
        succeed(0);
        break;
    }
    case USBDEVFS_CONTROL: {
        // The synchronous form: the outcome is the result of the ioctl itself and nothing is
        // queued for reaping.
        IoctlDataPtr transfer = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
        if (!transfer) {
            fail(EFAULT);
            break;
        }
        usbdevfs_ctrltransfer ct{};
        std::memcpy(&ct, transfer->data, sizeof ct);
        // The fields arrive as a structure in host byte order, so they are not put together from
        // bytes as for a URB.
        UsbSetupPacket setup{ct.bRequestType, ct.bRequest, ct.wValue, ct.wIndex, ct.wLength};
        std::vector<std::uint8_t> scratch(ct.wLength);
        IoctlDataPtr data;
        // Without a data stage there is no client buffer to resolve.
        if (ct.wLength != 0) {
            data = resolve(transfer.get(), offsetof(usbdevfs_ctrltransfer, data), ct.wLength);
            if (!data) {
                fail(EFAULT);
                break;
            }
        }
        const int result = slot->model->control(setup, data ? data->data : scratch.data());
        // Reported at once as a timeout, without waiting for the time the host allowed.
        if (result == UsbDeviceModel::kNoAnswer)
            fail(ETIMEDOUT);
        else if (result < 0)
            fail(-result);
        else
            succeed(result);
        break;
    }
    case USBDEVFS_DISCARDURB: {
        // The host gives up on a request the device left unanswered: it
        // completes as cancelled.
        IoctlDataPtr urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
        // The search covers only this client's unanswered URBs; one that has already completed is
        // not found and gets EINVAL.
        auto it = urbData ? std::find(own.unanswered.begin(), own.unanswered.end(), urbData->client_addr)
                          : own.unanswered.end();
        if (it == own.unanswered.end()) {
            fail(EINVAL);
            break;
        }
        own.unanswered.erase(it);
        // The status that usbfs gives a discarded URB.
        const int status = -ENOENT;
        const int actual = 0;
        std::memcpy(urbData->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
        std::memcpy(urbData->data + offsetof(usbdevfs_urb, actual_length), &actual, sizeof actual);
        // The cancelled URB still has to be reaped, since libusb treats the transfer as over only
        // then.
        own.completed.push_back(urbData->client_addr);
        succeed(0);
        break;
    }
    default:
        // The usual errno for an ioctl that a device does not know.
        fail(ENOTTY);
        break;
    }
    return TRUE;
}

bool UmockdevUsbBus::preloadActive()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// On failure testbed_ stays empty and failure_ holds the reason; plug() and rootDir() then do
// nothing but return 0 or an empty string, and no worker is started.
UmockdevUsbBus::UmockdevUsbBus()
{
    if (!preloadActive()) {
        failure_ = "the umockdev preload library is not loaded (run under umockdev-wrapper)";
        return;
    }
    testbed_ = std::make_unique<Testbed>();
    testbed_->testbed = umockdev_testbed_new();
    if (testbed_->testbed == nullptr) {
        failure_ = "cannot create the umockdev testbed";
        testbed_.reset();
        return;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed_->testbed);
    testbed_->root = root;
    // The library hands over its string, so it is freed once copied.
    g_free(root);
    // A real machine always has the tty class, even with no serial port in it.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(testbed_->root) / "sys/class/tty", ignored);
    // Started last, because the worker uses the testbed.
    worker_ = std::thread([this] { worker(); });
}

// The worker is stopped first, so that nothing is plugged in again while the slots are taken down;
// the testbed goes after them because unplugLocked() needs it.
UmockdevUsbBus::~UmockdevUsbBus()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Re-enumerations that are still waiting are dropped.
        pending_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    for (auto& [id, slot] : slots_)
        unplugLocked(*slot);
    testbed_.reset();
}

std::string UmockdevUsbBus::rootDir() const
{
    return testbed_ ? testbed_->root : std::string();
}

// Describes the device in umockdev's record format, adds it to the testbed and attaches the
// request handler to its node. Returns false when the testbed does not accept the record.
bool UmockdevUsbBus::plugLocked(Slot& slot)
{
    std::lock_guard testbedLock(testbedMutex_);
    char node[32];
    // Bus 1 and address 5 give bus/usb/001/005, and port 2 on that bus gives the path
    // /devices/usb1/1-2.
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", slot.placement.busNumber, slot.address);
    char path[64];
    std::snprintf(path, sizeof path, "/devices/usb%u/%u-%u", slot.placement.busNumber, slot.placement.busNumber,
                  slot.placement.port);
    std::string record = std::string("P: ") + path + "\n";
    if (!slot.placement.withoutNode)
        record += std::string("N: ") + node + "\n";
    record += std::string("E: DEVNAME=/dev/") + node + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    char attributes[160];
    // The escaped \\n is the line end within the attribute's value; the real newline after it ends
    // the record's line.
    std::snprintf(attributes, sizeof attributes, "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=480\\n\n",
                  slot.placement.busNumber, slot.address);
    record += attributes;
    // An H: line carries a binary attribute as hex digits.
    record += "H: descriptors=" + hexText(slot.model->descriptors()) + "\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_->testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "unitsim: cannot add USB device: %s\n", error != nullptr ? error->message : "?");
        if (error != nullptr)
            g_error_free(error);
        return false;
    }
    slot.sysPath = std::string("/sys") + path;
    slot.devNode = std::string("/dev/") + node;
    if (!slot.placement.withoutNode) {
        slot.handler = umockdev_ioctl_base_new();
        // The signal carries a plain pointer to the slot; unplugLocked() detaches the handler
        // again.
        g_signal_connect(slot.handler, "handle-ioctl", G_CALLBACK(UmockdevUsbBusAccess::handleIoctl), &slot);
        // Either the slot's own testbed or the shared one; unplugLocked() has to detach from the
        // same one.
        UMockdevTestbed* owner = slot.placement.ownThread ? handlerTestbed(slot) : testbed_->testbed;
        const bool attached = umockdev_testbed_attach_ioctl(owner, slot.devNode.c_str(), slot.handler, &error);
        if (attached && owner != testbed_->testbed) {
            // The host opens the node of the shared testbed and looks for its
            // socket there.
            const std::filesystem::path socket = slot.handlerRoot + "/ioctl" + slot.devNode;
            const std::filesystem::path link = testbed_->root + "/ioctl" + slot.devNode;
            std::error_code linkError;
            std::filesystem::create_directories(link.parent_path(), linkError);
            // Creating a link fails where one already exists, so an old one is removed first. Each
            // call sets linkError anew, so only the outcome of the last is reported.
            std::filesystem::remove(link, linkError);
            std::filesystem::create_symlink(socket, link, linkError);
            if (linkError)
                std::fprintf(stderr, "unitsim: cannot link the ioctl socket of %s: %s\n", slot.devNode.c_str(),
                             linkError.message().c_str());
            slot.socketLink = link.string();
        }
        if (!attached) {
            std::fprintf(stderr, "unitsim: cannot attach to %s: %s\n", slot.devNode.c_str(),
                         error != nullptr ? error->message : "?");
            if (error != nullptr)
                g_error_free(error);
            g_object_unref(slot.handler);
            // A null handler tells unplugLocked() that there is nothing to detach.
            slot.handler = nullptr;
        }
    }
    std::lock_guard lock(slot.mutex);
    // Until this is set, handleIoctl() answers ENODEV. Clients, claims and queued URBs from an
    // earlier plugging are dropped along with it.
    slot.plugged = true;
    slot.dropClosedClients(true);
    return true;
}

// Creates the slot's own testbed on first use and keeps it for later pluggings. If that fails, the
// shared testbed serves the requests instead.
UMockdevTestbed* UmockdevUsbBus::handlerTestbed(Slot& slot)
{
    if (slot.handlerTestbed == nullptr) {
        // A new testbed points UMOCKDEV_DIR at itself; the host must keep
        // seeing the shared one.
        slot.handlerTestbed = umockdev_testbed_new();
        setenv("UMOCKDEV_DIR", testbed_->root.c_str(), 1);
        if (slot.handlerTestbed == nullptr)
            return testbed_->testbed;
        gchar* root = umockdev_testbed_get_root_dir(slot.handlerTestbed);
        slot.handlerRoot = root;
        g_free(root);
    }
    return slot.handlerTestbed;
}

// Takes the device off the bus; a slot that is already unplugged is left alone.
void UmockdevUsbBus::unplugLocked(Slot& slot)
{
    std::lock_guard testbedLock(testbedMutex_);
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.plugged)
            return;
        // Cleared first, so that later requests get ENODEV. The slot's mutex is released before
        // the detach, so a handler that waits for it can finish.
        slot.plugged = false;
    }
    // Sent while the device is still listed, so that listeners can look it up.
    umockdev_testbed_uevent(testbed_->testbed, slot.sysPath.c_str(), "remove");
    if (slot.handler != nullptr) {
        UMockdevTestbed* owner = slot.handlerTestbed != nullptr ? slot.handlerTestbed : testbed_->testbed;
        umockdev_testbed_detach_ioctl(owner, slot.devNode.c_str(), nullptr);
        g_object_unref(slot.handler);
        slot.handler = nullptr;
    }
    if (!slot.socketLink.empty()) {
        std::error_code ignoredLink;
        std::filesystem::remove(slot.socketLink, ignoredLink);
        slot.socketLink.clear();
    }
    umockdev_testbed_remove_device(testbed_->testbed, slot.sysPath.c_str());
    std::error_code ignored;
    std::filesystem::remove(testbed_->root + slot.devNode, ignored);
}

// Returns the slot's id, or 0 on failure. The slot enters the table only after it has been plugged
// in, so unplug() and the worker cannot find it half set up.
int UmockdevUsbBus::plug(std::shared_ptr<UsbDeviceModel> model, const Placement& placement)
{
    if (!testbed_)
        return 0;
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(mutex_);
        slot->id = nextSlot_++;
        slot->address = nextAddress_++;
    }
    slot->placement = placement;
    slot->carried = &carried_;
    slot->model = std::move(model);
    if (!plugLocked(*slot))
        return 0;
    std::lock_guard lock(mutex_);
    slots_[slot->id] = slot;
    return slot->id;
}

void UmockdevUsbBus::unplug(int slot)
{
    std::shared_ptr<Slot> target;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end())
            return;
        // The shared pointer keeps the slot alive after the lock is released. The slot also stays
        // in the table, so it can be plugged in again later.
        target = it->second;
    }
    unplugLocked(*target);
}

void UmockdevUsbBus::reenumerate(int slot, std::shared_ptr<UsbDeviceModel> model, std::chrono::milliseconds delay,
                                 std::uint8_t port)
{
    // Requests of the host may still be in flight; the removal runs on the
    // worker, never inside a request handler.
    const auto now = std::chrono::steady_clock::now();
    const auto removal = now + std::chrono::milliseconds(20);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({removal, slot, false, nullptr});
        if (model)
            pending_.push_back({removal + delay, slot, true, std::move(model), port});
    }
    wake_.notify_all();
}

std::uint8_t UmockdevUsbBus::address(int slot) const
{
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    // An unknown slot and an unplugged one both give 0.
    if (it == slots_.end() || !it->second->plugged)
        return 0;
    return it->second->address;
}

void UmockdevUsbBus::settle()
{
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the worker takes an action out before it performs it, and
    // acting_ covers that time.
    wake_.wait(lock, [this] { return (pending_.empty() && !acting_) || stopping_; });
}

void UmockdevUsbBus::worker()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto next = std::min_element(pending_.begin(), pending_.end(),
                                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
        // A copy: the wait releases the lock, and a request handler that
        // asks for a re-enumeration meanwhile may move pending_ elsewhere
        // (wait_until reads its deadline again after each wake-up).
        const std::chrono::steady_clock::time_point due = next->due;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        Pending action = std::move(*next);
        pending_.erase(next);
        auto it = slots_.find(action.slot);
        if (it == slots_.end())
            continue;
        std::shared_ptr<Slot> slot = it->second;
        if (action.plug) {
            slot->address = nextAddress_++;
            if (action.port != 0)
                slot->placement.port = action.port;
        }
        acting_ = true;
        lock.unlock();
        if (action.plug) {
            {
                std::lock_guard slotLock(slot->mutex);
                slot->model = action.model;
            }
            plugLocked(*slot);
        } else {
            unplugLocked(*slot);
        }
        lock.lock();
        acting_ = false;
        wake_.notify_all();
    }
}
