#include "app/CommandLine.h"

#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Device nodes name serial ports only on Linux; on Windows a "/dev/" path is
// a firmware file like any other path.
TEST(CommandLineWindows, OnlyComNamesAreSerialPorts)
{
    for (const char* yes : {"com3", "COM12", "COM 3", "COM4294967295", "\\\\.\\COM10", "\\\\.\\com10"})
        EXPECT_TRUE(isSerialPortName(yes)) << yes;
    for (const char* no : {"/dev/ttyACM0", "\\\\.\\COM", "\\\\.\\COM3a", "\\\\?\\COM3", "\\\\.\\C:\\fw.bin",
                           "\\\\.COM3", "COM3a", "C:\\fw.bin", "fw.bin"})
        EXPECT_FALSE(isSerialPortName(no)) << no;
}

// The device namespace's spelling of a port is the DEVICE, and the firmware
// file after it stays the firmware file.
TEST(CommandLineWindows, DeviceNamespacePortIsTheDevice)
{
    for (const char* port : {"\\\\.\\COM10", "\\\\.\\com10"}) {
        const char* argv[] = {"miramend", port, "fw.bin"};
        CommandLine options;
        EXPECT_FALSE(parseCommandLine(3, argv, options).has_value()) << port;
        EXPECT_EQ(options.deviceName, port);
        EXPECT_EQ(options.firmwareFile, "fw.bin") << port;
    }
}

TEST(CommandLineWindows, ADevPathIsTakenAsTheFirmwareFile)
{
    const char* argv[] = {"miramend", "/dev/ttyACM0"};
    CommandLine options;
    EXPECT_FALSE(parseCommandLine(2, argv, options).has_value());
    EXPECT_EQ(options.deviceName, "");
    EXPECT_EQ(options.firmwareFile, "/dev/ttyACM0");
}

// Names of one file differ in case, separators and folders on Windows; a
// COM name is a port, never a log file.
TEST(CommandLineWindows, LogFileThatIsAnotherFileOfTheRunIsRefused)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "miramend-logfile-check";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub");
    const std::string fw = (dir / "fw.bin").string();
    std::ofstream(fw) << "firmware";
    const std::string upper = dir.string() + "\\SUB\\..\\FW.BIN";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"--log-file", upper, "COM3", fw}, "Option --log-file: " + upper + " is the firmware file."},
        {{"--log-file", "com3", "COM3", fw}, "Option --log-file: com3 is the port."},
        {{"--log-file", "COM7", "COM3", fw}, "Option --log-file: COM7 is a serial port."},
        {{"--log-file", "\\\\.\\com3", "COM3", fw}, "Option --log-file: \\\\.\\com3 is the port."},
        {{"--log-file", "\\\\.\\COM7", "COM3", fw}, "Option --log-file: \\\\.\\COM7 is a serial port."},
        {{"--log-file", (dir / "sub").string(), "COM3", fw},
         "Option --log-file: " + (dir / "sub").string() + " is not a regular file."},
        {{"--erase-config", "--backup-config", (dir / "cfg.bin").string(), "--log-file",
          dir.string() + "\\Cfg.Bin", "COM3"},
         "Option --log-file: " + dir.string() + "\\Cfg.Bin is the backup file."},
        {{"--log-file", (dir / "run.log").string(), "COM3", fw}, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"miramend"};
        for (const std::string& arg : c.args)
            argv.push_back(arg.c_str());
        CommandLine options;
        std::optional<int> exit;
        std::string err;
        {
            StderrCapture capture;
            exit = parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
            err = capture.text();
        }
        SCOPED_TRACE(c.args[1]);
        if (c.line.empty()) {
            EXPECT_FALSE(exit.has_value()) << err;
            continue;
        }
        EXPECT_EQ(exit, 1);
        EXPECT_EQ(err.rfind(c.line + "\n", 0), 0u) << err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
