#include "samba/SerialDeviceUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A sysfs look-alike: devices/<usb device>/<interface>/tty/<name> with the
// class link and the device link as the kernel makes them.
class FakeSysfs : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override
    {
        char pattern[] = "/tmp/sysfs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        fs::create_directories(root / "class" / "tty");
    }
    void TearDown() override { fs::remove_all(root); }

    void addUsbTty(const std::string& usbDevice, const char* vendor, const char* product, const std::string& name)
    {
        const fs::path device = root / "devices" / "pci0000:00" / "usb1" / usbDevice;
        const fs::path interface = device / (usbDevice + ":1.0");
        const fs::path tty = interface / "tty" / name;
        fs::create_directories(tty);
        std::ofstream(device / "idVendor") << vendor << "\n";
        std::ofstream(device / "idProduct") << product << "\n";
        fs::create_directory_symlink(fs::relative(interface, tty), tty / "device");
        fs::create_directory_symlink(fs::relative(tty, root / "class" / "tty"), root / "class" / "tty" / name);
    }

    void addVirtualTty(const std::string& name)
    {
        const fs::path tty = root / "devices" / "virtual" / "tty" / name;
        fs::create_directories(tty);
        fs::create_directory_symlink(fs::relative(tty, root / "class" / "tty"), root / "class" / "tty" / name);
    }
};

TEST_F(FakeSysfs, FindsTheSamBaDeviceAndIgnoresOthers)
{
    addUsbTty("1-1", "03eb", "6124", "ttyACM0");
    addUsbTty("1-2", "03eb", "6125", "ttyACM1");  // another product
    addUsbTty("1-3", "0483", "6124", "ttyACM2");  // another vendor
    addUsbTty("1-4", "03EB", "6124", "ttyUSB0");  // upper-case hex in sysfs is still the same id
    addVirtualTty("tty0");
    EXPECT_EQ((std::set<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}), listSamBaPorts(root.string()));
}

TEST_F(FakeSysfs, SortsTwoDevicesBytewise)
{
    addUsbTty("1-1", "03eb", "6124", "ttyACM9");
    addUsbTty("1-2", "03eb", "6124", "ttyACM10");
    const std::set<std::string> ports = listSamBaPorts(root.string());
    EXPECT_EQ((std::vector<std::string>{"/dev/ttyACM10", "/dev/ttyACM9"}),
              std::vector<std::string>(ports.begin(), ports.end()));
}

TEST_F(FakeSysfs, EachPortHasThePortPathOfItsUsbDevice)
{
    addUsbTty("1-2.3", "03eb", "6124", "ttyACM0");  // behind a hub
    addUsbTty("2-1", "03eb", "6124", "ttyACM1");
    addUsbTty("usb-odd", "03eb", "6124", "ttyACM2");  // a folder that names no port path
    addUsbTty("1-4", "03eb", "6125", "ttyACM3");     // not a SAM-BA port
    const std::map<std::string, std::string> expected = {
        {"/dev/ttyACM0", "1-2.3"}, {"/dev/ttyACM1", "2-1"}, {"/dev/ttyACM2", ""}};
    EXPECT_EQ(expected, listSamBaPortPaths(root.string()));
}

TEST_F(FakeSysfs, AMissingTreeGivesNothing)
{
    EXPECT_TRUE(listSamBaPorts((root / "absent").string()).empty());
    fs::remove_all(root / "class");
    EXPECT_TRUE(listSamBaPorts(root.string()).empty());
}

}  // namespace
