// A USB serial port (CDC ACM) presented in a umockdev testbed: the sysfs
// records that serial port discovery walks (/sys/class/tty/NAME/device up to
// the USB device with its vendor and product ids) and a device node
// /dev/NAME that leads to a pseudo-terminal of the simulator.
//
// The records are plain files in the testbed folder rather than umockdev
// device records: a simulator started inside another simulator's testbed
// (UMOCKDEV_DIR set) can then add its own port there, so that several units
// share one emulated machine. umockdev has no way to join a testbed from a
// second process.
//
// Every descriptor opened on a node of the testbed sends its ioctl()s to a
// umockdev handler, whose default answers ENOTTY even for a pseudo-terminal
// (so TIOCEXCL fails); the port therefore has a handler of its own that runs
// each request on the real pseudo-terminal. A joined port serves that
// handler from a testbed of its own and links its socket into the shared one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class EmulatedUsbTty {
public:
    EmulatedUsbTty() = default;
    ~EmulatedUsbTty();
    EmulatedUsbTty(const EmulatedUsbTty&) = delete;
    EmulatedUsbTty& operator=(const EmulatedUsbTty&) = delete;

    // Joins the testbed this process runs in, or creates one (which then
    // lives as long as this object). Needs the umockdev preload library.
    bool open(std::string& error);
    // Adds port name (e.g. ttyACM0) on a USB device with the ids; its node
    // is a link to target. A USB device's folder is named after its port
    // path on a real machine ("1-2.3"); portPath gives it one (empty: a name
    // of the port's own, which tells no port path).
    bool add(const std::string& name, const std::string& target, std::uint16_t vendorId, std::uint16_t productId,
             std::string& error, const std::string& portPath = "");

    const std::string& rootDir() const { return root_; }
    bool joined() const { return joined_; }

private:
    bool attachIoctls(const std::string& name, std::string& error);

    void* testbed_ = nullptr;         // UMockdevTestbed when created here
    void* handlerTestbed_ = nullptr;  // one of our own when joined, for the handler's socket
    std::string handlerRoot_;
    std::string handlerNode_;
    void* handler_ = nullptr;         // UMockdevIoctlBase
    std::string root_;
    bool joined_ = false;
    // What add() made, removed again in reverse order.
    std::vector<std::filesystem::path> made_;
};
