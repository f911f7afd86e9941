// Runs that must end with status 1, the right message and the flash as it
// was (or, for a dropped link, without the success text).
#include "tests/e2e/E2eFixture.h"
#include "tools/fwpack/BundleWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ByteBuffer vestaFirmware(const std::string& platform, ByteBuffer root, std::size_t ubootSize = 70000)
{
    FirmwareFileHeader header;
    header.platform = platform;
    FirmwareWriter writer(header);
    writer.addPartition(0, 0, std::move(root));
    writer.addPartition(16, 2, patternBytes(ubootSize, 2));
    return writer.build();
}

class FailureRun : public E2eTest {
protected:
    ProcessResult runWith(const std::string& firmware, const std::string& input,
                          std::vector<std::string> simulatorArgs = {})
    {
        prepareFlash(32u << 20);
        // A SAMA5D3 board, platform "vesta".
        std::vector<std::string> args = {"--controller", "sama5d3", "--hardware-id", "0x18"};
        args.insert(args.end(), simulatorArgs.begin(), simulatorArgs.end());
        const std::string port = startAt91(args);
        EXPECT_FALSE(port.empty()) << simulatorLog();
        return runMiramend({port, firmware}, input);
    }
};

TEST_F(FailureRun, RefusedBeforeTheFlashIsTouched)
{
    struct Case {
        const char* what;
        ByteBuffer file;
        const char* input;
        std::vector<std::string> outTexts;
        std::vector<std::string> errTexts;
    };
    ByteBuffer corrupt = vestaFirmware("vesta", patternBytes(1000, 1));
    corrupt[400] ^= 0x01;
    BundleWriter otherBoards;
    {
        BundleElementSpec dtb;
        dtb.type = 2;
        dtb.subtype = 99;
        dtb.data = patternBytes(3000, 5);
        otherBoards.addElement(dtb);
    }
    const std::vector<Case> cases = {
        {"platform mismatch", vestaFirmware("mira", patternBytes(1000, 1)), "y\n\n",
         {"Firmware Details:\n  Product:  socmend\n  Platform: mira\n"},
         {"The firmware is not compatible with this device.\n", "Error while loading firmware file.\n"}},
        {"corrupt file", corrupt, "y\n\n", {}, {"[ERR]:Not a valid firmware file\n", "Error while loading firmware file.\n"}},
        {"answer yes", vestaFirmware("vesta", patternBytes(1000, 1)), "yes\n\n", {"Exiting on user request.\n"}, {}},
        {"no answer", vestaFirmware("vesta", patternBytes(1000, 1)), "", {"Exiting on user request.\n"}, {}},
        {"partition larger than its slot", vestaFirmware("vesta", patternBytes(1000, 1), 0x100001), "y\n\n", {},
         {"[ERR]:Partition 'u-boot' exceeds maximum length (1048577 > 1048576)\n"}},
        {"bundle without a matching element", vestaFirmware("vesta", otherBoards.build()), "y\n\n", {},
         {"[ERR]:Address range 0x00100000:0x00000000 is empty\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fw = writeFile("fw.bin", c.file);
        const ProcessResult r = runWith(fw, c.input);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        for (const std::string& t : c.outTexts)
            EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n---\n" << r.out;
        for (const std::string& t : c.errTexts)
            EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n---\n" << r.err;
        EXPECT_EQ(r.out.find("successful"), std::string::npos);
        simulator_.reset();
        expectFlashUntouched();
    }
}

TEST_F(FailureRun, FileAboveSixtyFourMiBIsRefusedBeforeReading)
{
    const std::string fw = path("big.bin");
    {
        std::ofstream out(fw, std::ios::binary);
        out.seekp(64 * 1024 * 1024);
        out.put('\0');  // 64 MiB + 1 byte
    }
    const ProcessResult r = runWith(fw, "y\n\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("[ERR]:Firmare file must not be larger than 67108864 bytes\n"), std::string::npos) << r.err;
    simulator_.reset();
    expectFlashUntouched();
}

TEST_F(FailureRun, LinkDroppingWhileWritingEndsWithTheFailingStep)
{
    const std::string fw = writeFile("fw.bin", vestaFirmware("vesta", patternBytes(600000, 1)));
    // Far enough to get through the bring-up, the erase and the first
    // write chunks.
    const ProcessResult r = runWith(fw, "y\n\n", {"--close-after", "700000"});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
    // The line's own buffers may take the rest of the buffer before the
    // link drops: the host then learns of it from the completion poll of
    // the same write. Either way the failing step is the write.
    const bool sending = r.err.find("[ERR]:FlashApplet: Sending buffer failed: ") != std::string::npos;
    const bool waiting = r.err.find("[ERR]:FlashApplet: Waiting for completion failed: ") != std::string::npos;
    EXPECT_TRUE(sending != waiting) << r.err;
}

TEST_F(E2eTest, NoUnitAfterTenAttempts)
{
    ProcessOptions options;
    options.input = "\n";
    const ProcessResult r = runMiramend({path("fw.bin")}, "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("[ERR]:No connected devices found\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Please use an USB A-B cable"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(E2eTest, PortThePersonMayNotOpenGivesTheHint)
{
    if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0)
        GTEST_SKIP() << "needs root and runuser to run miramend as an unprivileged user";
    prepareFlash(32u << 20);
    const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
    ASSERT_FALSE(port.empty()) << simulatorLog();
    ASSERT_EQ(chmod(port.c_str(), 0600), 0);  // root's only, as a port without the udev rules
    ProcessOptions options;
    options.input = "\n";
    const ProcessResult r = runProcess({"/usr/sbin/runuser", "-u", "nobody", "--", buildPath("app/miramend"), port}, options);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string error = "[ERR]:Failed to initialize SAM-BA link: " + std::string(std::strerror(EACCES)) + "\n";
    const std::size_t at = r.err.find(error);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.compare(at + error.size(), 6, "[WRN]:"), 0) << r.err;
    EXPECT_NE(r.err.find("60-miramend.rules", at), std::string::npos) << r.err;
    simulator_.reset();
    expectFlashUntouched();
}

}  // namespace
