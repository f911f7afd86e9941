// miramend-unitsim's am62 personality seen by a program it did not write:
// Debian's dfu-util, run inside the simulator's USB world.
#include "tests/support/RunProcess.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

class UnitSimAm62Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/dfu-util", X_OK) != 0)
            GTEST_SKIP() << "dfu-util is not installed";
        if (!UmockdevUsbBus::preloadActive())
            GTEST_SKIP() << "umockdev preload library not active: the emulated USB bus is unavailable";
    }

    ProcessResult unitsim(std::vector<std::string> unitOptions, const std::vector<std::string>& command)
    {
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "am62"};
        argv.insert(argv.end(), unitOptions.begin(), unitOptions.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return runProcess(argv);
    }
};

TEST_F(UnitSimAm62Test, DfuUtilListsTheBootloaderInterfaces)
{
    const ProcessResult result = unitsim({"--am62-in-bootloader", "--am62-hardware-id", "0x28"}, {"dfu-util", "-l"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    for (const char* name : {"INFO", "RESET", "TRACEBUF", "root", "flashdisk", "u-boot", "fab", "tiboot3", "all"})
        EXPECT_THAT(result.out, HasSubstr(std::string("name=\"") + name + "\"")) << result.out;
    EXPECT_THAT(result.out, HasSubstr("[0451:6165]"));
}

TEST_F(UnitSimAm62Test, DfuUtilReadsInfoAndTheBootRomsSocId)
{
    char path[] = "/tmp/miramend-unitsim-info.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::remove(path);  // dfu-util refuses to overwrite

    ProcessResult result = unitsim({"--am62-in-bootloader", "--am62-hardware-id", "0x28"},
                                   {"dfu-util", "-a", "INFO", "-U", path});
    ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> info((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path);
    ASSERT_GE(info.size(), 11u);
    EXPECT_EQ(info[0], 0xF8);
    EXPECT_EQ(info[3], 0x53);
    EXPECT_EQ(info[5], 2);     // HS-FS + 1
    EXPECT_EQ(info[6], 0x28);  // hardware id
    EXPECT_EQ(info[7], 64);    // flash MiB of board 0x28

    result = unitsim({"--am62-soc", "gp"}, {"dfu-util", "-a", "SocId", "-U", path});
    ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
    std::ifstream socIdFile(path, std::ios::binary);
    const std::string socId((std::istreambuf_iterator<char>(socIdFile)), std::istreambuf_iterator<char>());
    std::remove(path);
    ASSERT_EQ(socId.size(), 32u);
    EXPECT_EQ(socId.substr(8, 5), "am62x");
    EXPECT_EQ(socId.substr(20, 4), "GP  ");
}

TEST_F(UnitSimAm62Test, TheCommandsExitStatusIsTheSimulatorsAndFaultsAreOptions)
{
    EXPECT_EQ(unitsim({}, {"sh", "-c", "exit 3"}).exitStatus, 3);
    // A stalled GETSTATUS on the bootloader fails dfu-util's status query.
    const ProcessResult result =
        unitsim({"--am62-in-bootloader", "--am62-stall", "3"}, {"dfu-util", "-a", "INFO", "-U", "/dev/null"});
    EXPECT_NE(result.exitStatus, 0) << result.out;
    const ProcessResult bad = unitsim({"--am62-soc", "nonsense"}, {"true"});
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_THAT(bad.err, HasSubstr("unknown SoC type 'nonsense'"));
}

}  // namespace
