#include "tools/unitsim/EmulatedUsbTty.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool preloadActive()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

bool writeText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
}

gboolean runOnTheTerminal(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
{
    int error = 0;
    GError* failure = nullptr;
    const gint result = umockdev_ioctl_client_execute(client, &error, &failure);
    if (failure != nullptr) {
        g_error_free(failure);
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}  // namespace

EmulatedUsbTty::~EmulatedUsbTty()
{
    std::error_code ignored;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        fs::remove_all(*it, ignored);
    if (handler_ != nullptr) {
        auto* owner = static_cast<UMockdevTestbed*>(handlerTestbed_ != nullptr ? handlerTestbed_ : testbed_);
        umockdev_testbed_detach_ioctl(owner, handlerNode_.c_str(), nullptr);
        g_object_unref(handler_);
    }
    if (handlerTestbed_ != nullptr) {
        g_object_unref(handlerTestbed_);
        fs::remove_all(handlerRoot_, ignored);
    }
    if (testbed_ != nullptr) {
        g_object_unref(testbed_);
        fs::remove_all(root_, ignored);
    }
}

bool EmulatedUsbTty::open(std::string& error)
{
    if (!preloadActive()) {
        error = "the umockdev preload library is not loaded (run under umockdev-wrapper)";
        return false;
    }
    if (const char* dir = std::getenv("UMOCKDEV_DIR"); dir != nullptr && *dir != '\0' && fs::is_directory(dir)) {
        root_ = dir;
        joined_ = true;
        return true;
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (testbed == nullptr) {
        error = "cannot create the umockdev testbed";
        return false;
    }
    testbed_ = testbed;
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    root_ = root;
    g_free(root);
    return true;
}

bool EmulatedUsbTty::add(const std::string& name, const std::string& target, std::uint16_t vendorId,
                         std::uint16_t productId, std::string& error, const std::string& portPath)
{
    if (root_.empty() || name.empty() || name.find('/') != std::string::npos) {
        error = "cannot add serial port '" + name + "'";
        return false;
    }
    const fs::path root(root_);
    const fs::path node = root / "dev" / name;
    const fs::path classLink = root / "sys/class/tty" / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(node, ec)) || fs::exists(fs::symlink_status(classLink, ec))) {
        error = "serial port " + name + " exists in the testbed already";
        return false;
    }
    // One USB device per port, named after it so that several simulators
    // never collide: .../usb-NAME (ids) / NAME-if0 (interface) / tty / NAME.
    const fs::path usbDevice = root / "sys/devices/unitsim" / (portPath.empty() ? "usb-" + name : portPath);
    if (fs::exists(usbDevice, ec)) {
        error = "USB port " + portPath + " is taken in the testbed already";
        return false;
    }
    const fs::path interface = usbDevice / (name + "-if0");
    const fs::path ttyDir = interface / "tty" / name;
    char ids[2][8];
    std::snprintf(ids[0], sizeof ids[0], "%04x\n", vendorId);
    std::snprintf(ids[1], sizeof ids[1], "%04x\n", productId);

    made_.push_back(usbDevice);
    fs::create_directories(ttyDir, ec);
    if (!ec)
        fs::create_directories(classLink.parent_path(), ec);
    if (!ec)
        fs::create_directories(node.parent_path(), ec);
    if (ec || !writeText(usbDevice / "idVendor", ids[0]) || !writeText(usbDevice / "idProduct", ids[1]) ||
        !writeText(interface / "bInterfaceClass", "02\n") ||
        !writeText(ttyDir / "uevent", "DEVNAME=" + name + "\n")) {
        error = "cannot write the records of " + name + " in " + root_;
        return false;
    }
    fs::create_directory_symlink(fs::relative(interface, ttyDir), ttyDir / "device", ec);
    if (!ec) {
        made_.push_back(classLink);
        fs::create_directory_symlink(fs::relative(ttyDir, classLink.parent_path()), classLink, ec);
    }
    if (!ec) {
        made_.push_back(node);
        fs::create_symlink(target, node, ec);
    }
    if (ec) {
        error = "cannot link the records of " + name + ": " + ec.message();
        return false;
    }
    return attachIoctls(name, error);
}

bool EmulatedUsbTty::attachIoctls(const std::string& name, std::string& error)
{
    auto* owner = static_cast<UMockdevTestbed*>(testbed_);
    if (owner == nullptr) {
        // A new testbed points UMOCKDEV_DIR at itself; the command must keep
        // seeing the shared one.
        owner = umockdev_testbed_new();
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
        if (owner == nullptr) {
            error = "cannot create a testbed for the ioctl handler of " + name;
            return false;
        }
        handlerTestbed_ = owner;
        gchar* root = umockdev_testbed_get_root_dir(owner);
        handlerRoot_ = root;
        g_free(root);
    }
    handlerNode_ = "/dev/" + name;
    auto* handler = umockdev_ioctl_base_new();
    handler_ = handler;
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(runOnTheTerminal), nullptr);
    GError* failure = nullptr;
    if (!umockdev_testbed_attach_ioctl(owner, handlerNode_.c_str(), handler, &failure)) {
        error = "cannot attach the ioctl handler of " + name + ": " + (failure != nullptr ? failure->message : "?");
        if (failure != nullptr)
            g_error_free(failure);
        return false;
    }
    if (handlerTestbed_ == nullptr)
        return true;
    const fs::path socket = fs::path(handlerRoot_) / "ioctl/dev" / name;
    const fs::path link = fs::path(root_) / "ioctl/dev" / name;
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    made_.push_back(link);
    if (!ec)
        fs::create_symlink(socket, link, ec);
    if (ec) {
        error = "cannot link the ioctl handler of " + name + ": " + ec.message();
        return false;
    }
    return true;
}
