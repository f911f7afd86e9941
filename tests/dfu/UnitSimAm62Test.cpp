// miramend-unitsim's am62 personality seen by a program it did not write:
// Debian's dfu-util, run inside the simulator's USB world.
#include "tests/support/RunProcess.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

    void TearDown() override
    {
        for (const std::string& path : files_)
            std::remove(path.c_str());
    }

    // A path for a file of this test, removed at its end (dfu-util refuses
    // to overwrite, so the file does not exist yet).
    std::string scratchPath(const char* name)
    {
        char path[] = "/tmp/miramend-unitsim-am62.XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        std::remove(path);
        files_.push_back(std::string(path) + "-" + name);
        return files_.back();
    }

    static std::vector<unsigned char> readBytes(const std::string& path, std::size_t offset = 0,
                                                std::size_t count = SIZE_MAX)
    {
        std::ifstream file(path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        std::vector<unsigned char> bytes;
        char c;
        while (bytes.size() < count && file.get(c))
            bytes.push_back(static_cast<unsigned char>(c));
        return bytes;
    }

    ProcessResult unitsim(std::vector<std::string> unitOptions, const std::vector<std::string>& command)
    {
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "am62"};
        argv.insert(argv.end(), unitOptions.begin(), unitOptions.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return runProcess(argv);
    }

    std::vector<std::string> files_;
};

// The "fab" slot of board 0x25 (32 MiB of flash).
constexpr std::size_t kFabOffset = 0x01fc0000;
constexpr std::size_t kDataSize = 10000;

std::vector<unsigned char> testData()
{
    std::vector<unsigned char> data(kDataSize);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + (i >> 7));
    return data;
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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

TEST_F(UnitSimAm62Test, DfuUtilKeepsTheRulesOfTheStrictPersonalities)
{
    struct Case {
        const char* title;
        std::vector<std::string> options;
        const char* line;  // what dfu-util shows of the personality
    };
    const Case cases[] = {
        {"manifestation tolerant", {}, "DFU state(2) = dfuIDLE"},
        {"not manifestation tolerant", {"--am62-not-tolerant"}, "DFU state(8) = dfuMANIFEST-WAIT-RESET"},
        {"5 ms poll timeouts, enforced", {"--am62-poll-timeout-ms", "5"}, "DFU state(2) = dfuIDLE"},
        {"both", {"--am62-not-tolerant", "--am62-poll-timeout-ms", "5"}, "DFU state(8) = dfuMANIFEST-WAIT-RESET"},
    };
    const std::vector<unsigned char> data = testData();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string flash = scratchPath("flash");
        const std::string in = scratchPath("in");
        const std::string out = scratchPath("out");
        writeBytes(in, data);
        std::vector<std::string> options = {"--am62-in-bootloader", "--am62-flash", flash, "--stats"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const ProcessResult result =
            unitsim(options, {"sh", "-c", "dfu-util -a fab -D " + in + " && dfu-util -a fab -U " + out});
        EXPECT_EQ(result.exitStatus, 0) << result.err << result.out;
        EXPECT_THAT(result.out, HasSubstr(c.line));
        EXPECT_THAT(result.err, HasSubstr(", DFU protocol errors 0\n"));
        EXPECT_EQ(readBytes(flash, kFabOffset, data.size()), data);
        // The whole slot comes back: what was written, then erased flash.
        const std::vector<unsigned char> back = readBytes(out);
        ASSERT_GE(back.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    }
}

TEST_F(UnitSimAm62Test, DownloadFaultOptionsStrikeAProgramTheSimulatorDidNotWrite)
{
    struct Case {
        const char* title;
        std::vector<std::string> options;
        std::string command;  // run with the data file's path appended
        int exitStatus;       // -1: any failure
        const char* line;     // in dfu-util's output, or nullptr
        std::size_t intact;   // bytes of the data that reached the flash unchanged from the start
    };
    const Case cases[] = {
        {"dfuERROR at byte 5000", {"--am62-error-at", "fab:5000"}, "dfu-util -a fab -D ", -1,
         "DFU state(10) = dfuERROR, status(6)", 4096},
        {"leaves the bus at byte 5000", {"--am62-vanish-at", "fab:5000"}, "dfu-util -a fab -D ", -1,
         "LIBUSB_ERROR_NO_DEVICE", 4096},
        {"silent from byte 5000", {"--am62-silent-at", "fab:5000"}, "dfu-util -a fab -D ", -1,
         "LIBUSB_ERROR_TIMEOUT", 4096},
        // dfu-util waits for a busy device without a limit of its own.
        {"stuck in dfuDNBUSY from byte 5000", {"--am62-busy-at", "fab:5000:20"}, "timeout 3 dfu-util -a fab -D ", 124,
         nullptr, 4096},
        {"byte 5000 stored wrong, silently", {"--am62-corrupt-at", "fab:5000"}, "dfu-util -a fab -D ", 0, nullptr,
         5000},
    };
    const std::vector<unsigned char> data = testData();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string flash = scratchPath("flash");
        const std::string in = scratchPath("in");
        writeBytes(in, data);
        std::vector<std::string> options = {"--am62-in-bootloader", "--am62-flash", flash};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const ProcessResult result = unitsim(options, {"sh", "-c", c.command + in + " 2>&1"});
        if (c.exitStatus < 0) {
            EXPECT_GT(result.exitStatus, 0) << result.out;
        } else {
            EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        }
        if (c.line != nullptr) {
            EXPECT_THAT(result.out, HasSubstr(c.line));
        }
        const std::vector<unsigned char> stored = readBytes(flash, kFabOffset, data.size());
        ASSERT_EQ(stored.size(), data.size());
        const auto firstDifference = std::mismatch(data.begin(), data.end(), stored.begin()).first - data.begin();
        EXPECT_EQ(static_cast<std::size_t>(firstDifference), c.intact);
        if (c.exitStatus == 0) {
            // One byte, one bit, nothing else.
            EXPECT_EQ(stored[5000], data[5000] ^ 0x01);
            EXPECT_TRUE(std::equal(data.begin() + 5001, data.end(), stored.begin() + 5001));
        }
    }
}

TEST_F(UnitSimAm62Test, BrokenSocIdAndBadFaultOptions)
{
    const std::string socId = scratchPath("socid");
    const ProcessResult served =
        unitsim({"--am62-soc", "gp", "--am62-socid", "short"}, {"dfu-util", "-a", "SocId", "-U", socId});
    ASSERT_EQ(served.exitStatus, 0) << served.err << served.out;
    EXPECT_EQ(readBytes(socId).size(), 31u);

    const struct {
        std::vector<std::string> options;
        const char* message;
    } refused[] = {
        {{"--am62-socid", "bogus"}, "unknown SocId defect 'bogus'"},
        {{"--am62-error-at", "fab"}, "expected NAME:OFFSET[:NUMBER]"},
        {{"--am62-error-at", "fab:12:16"}, "a DFU error status is 1 to 15"},
        {{"--am62-busy-at", "fab:0:16777216"}, "a poll timeout has 24 bits"},
        {{"--am62-vanish-at", "fab:1:2"}, "expected NAME:OFFSET"},
        {{"--am62-corrupt-at", ":5"}, "expected NAME:OFFSET"},
        {{"--am62-poll-timeout-ms", "16777216"}, "bad poll timeout '16777216'"},
        {{"--am62-start-state", "11"}, "expected STATE[:STATUS[:REPLIES|forever]]"},
        {{"--am62-start-state", "10:16"}, "a status 0 to 15"},
        {{"--am62-start-state", "4:0:3:1"}, "expected STATE[:STATUS[:REPLIES|forever]]"},
        {{"--am62-start-state", "5:0:forever"}, "only dfuDNBUSY (4) can be busy for ever"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        const ProcessResult result = unitsim(c.options, {"true"});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

}  // namespace
