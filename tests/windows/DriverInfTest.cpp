// The AM62 driver package's INF against the program: it must bind WinUSB to
// the USB ids the program looks for, in every architecture section it
// declares, under the catalog name the packages carry.
#include "dfu/DfuUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string infText()
{
    std::ifstream in(std::string(MIRAMEND_TEST_SOURCE_DIR) + "/packaging/windows/driver/miramend-am62.inf",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of one [section], without comments and line ends.
std::vector<std::string> section(const std::string& text, const std::string& name)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.starts_with("[")) {
            inside = line == "[" + name + "]";
            continue;
        }
        if (inside && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

TEST(DriverInf, BindsWinUsbToTheAm62IdsInEveryArchitecture)
{
    const std::string text = infText();
    ASSERT_FALSE(text.empty());
    char hardwareId[32];
    std::snprintf(hardwareId, sizeof hardwareId, "USB\\VID_%04X&PID_%04X", dfu::kAm62VendorId, dfu::kAm62ProductId);

    const std::vector<std::string> manufacturer = section(text, "Manufacturer");
    ASSERT_EQ(manufacturer.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(manufacturer[0], m, std::regex(R"(\S+\s*=\s*(\w+)((,\s*\w+)+))")))
        << manufacturer[0];
    const std::string models = m[1];
    std::istringstream decorations(m[2].str().substr(1));
    std::string decoration;
    int architectures = 0;
    while (std::getline(decorations, decoration, ',')) {
        decoration.erase(0, decoration.find_first_not_of(' '));
        SCOPED_TRACE(decoration);
        const std::vector<std::string> devices = section(text, models + "." + decoration);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_TRUE(devices[0].find("= Am62Install, ") != std::string::npos && devices[0].ends_with(hardwareId))
            << devices[0];
        ++architectures;
    }
    EXPECT_GE(architectures, 1);

    EXPECT_EQ(section(text, "Am62Install"), (std::vector<std::string>{"Include = winusb.inf", "Needs   = WINUSB.NT"}));
    EXPECT_EQ(section(text, "Am62Install.Services"),
              (std::vector<std::string>{"Include = winusb.inf", "Needs   = WINUSB.NT.Services"}));
    const std::vector<std::string> interfaceReg = section(text, "Am62InterfaceReg");
    ASSERT_EQ(interfaceReg.size(), 1u);
    EXPECT_TRUE(std::regex_match(interfaceReg[0],
                                 std::regex(R"(HKR,,DeviceInterfaceGUIDs,0x10000,"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}")")))
        << interfaceReg[0];
    // scripts/package-windows.sh and the installer carry the catalog under this name.
    EXPECT_NE(text.find("CatalogFile = miramend-am62.cat\r\n"), std::string::npos);
}

}  // namespace
