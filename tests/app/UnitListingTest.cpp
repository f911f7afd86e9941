#include "app/UnitListing.h"

#include <gtest/gtest.h>

namespace {

// The line for people and the JSON object for scripts, of each kind of unit.
TEST(UnitListingTest, LineAndJsonOfEachKind)
{
    struct Case {
        ListedUnit unit;
        std::string line;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{"SAM-BA", "/dev/ttyACM0", 0x03EB, 0x6124, "", "1-2.3", "/dev/ttyACM0"},
         "SAM-BA  1-2.3      /dev/ttyACM0           03eb:6124",
         R"({"kind":"SAM-BA","port_path":"1-2.3","device":"/dev/ttyACM0","vendor_id":"03eb","product_id":"6124",)"
         R"("stage":"boot ROM"})"},
        {{"DFU", "USB bus 001 device 005", 0x0451, 0x6165, "bootloader", "3-10.4.2", "/dev/bus/usb/001/005"},
         "DFU     3-10.4.2   USB bus 001 device 005 0451:6165  bootloader",
         R"({"kind":"DFU","port_path":"3-10.4.2","device":"/dev/bus/usb/001/005","vendor_id":"0451",)"
         R"("product_id":"6165","stage":"bootloader"})"},
        // No port path known: a dash for people, an empty string for scripts.
        {{"SAM-BA", "COM3", 0x03EB, 0x6124, "", "", "COM3"}, "SAM-BA  -          COM3                   03eb:6124",
         R"({"kind":"SAM-BA","port_path":"","device":"COM3","vendor_id":"03eb","product_id":"6124",)"
         R"("stage":"boot ROM"})"},
        // A name with quotes, a backslash and a control character stays valid JSON.
        {{"SAM-BA", "x", 0x03EB, 0x6124, "", "1-1", "/dev/a\"b\\c\td"},
         "SAM-BA  1-1        x                      03eb:6124",
         R"({"kind":"SAM-BA","port_path":"1-1","device":"/dev/a\"b\\c\u0009d","vendor_id":"03eb",)"
         R"("product_id":"6124","stage":"boot ROM"})"},
        // Any byte a tty's name can hold: control characters (an escape
        // sequence among them) escaped for people; for scripts every line
        // stays ASCII, DEL and bytes above 127 as the code point of their value.
        {{"SAM-BA", "/dev/tty\x1b[2J\x7f\xc3\xa9\\", 0x03EB, 0x6124, "", "1-1\n", "/dev/tty\x1b[2J\x7f\xc3\xa9\\"},
         "SAM-BA  1-1\\0A     /dev/tty\\1B[2J\\7F\\C3\\A9\\\\ 03eb:6124",
         R"({"kind":"SAM-BA","port_path":"1-1\u000a","device":"/dev/tty\u001b[2J\u007f\u00c3\u00a9\\",)"
         R"("vendor_id":"03eb","product_id":"6124","stage":"boot ROM"})"},
        // A unit without its WinUSB driver is marked: it is there, but cannot be used yet.
        {{"DFU", "USB bus 001 device 005", 0x0451, 0x6165, "boot ROM", "1-4", "USB bus 001 device 005", true},
         "DFU     1-4        USB bus 001 device 005 0451:6165  boot ROM  (no WinUSB driver: see README, Windows)",
         R"({"kind":"DFU","port_path":"1-4","device":"USB bus 001 device 005","vendor_id":"0451",)"
         R"("product_id":"6165","stage":"boot ROM","driver_missing":true})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatUnit(c.unit), c.line);
        EXPECT_EQ(formatUnitJson(c.unit), c.json);
    }
}

}  // namespace
