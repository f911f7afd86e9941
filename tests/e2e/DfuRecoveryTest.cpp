// Whole recoveries of simulated AM62 units on the emulated USB bus.
#include "tests/e2e/E2eFixture.h"

#include <gtest/gtest.h>


namespace {

constexpr std::uint32_t kSectorSize = 4096;

struct Am62Case {
    const char* name;
    std::vector<std::string> unitArgs;
    std::uint8_t hardwareId;
    std::uint32_t tiboot3Type;  // the build the unit must get
    const char* detected;       // the log line telling what was found
};

const Am62Case kUnits[] = {
    {"HsFs", {"--am62-soc", "hsfs", "--am62-hardware-id", "0x25"}, 0x25, 25,
     "[INF]:Detected SoC via DFU INFO interface: AM62 HS-FS"},
    {"HsSeKnownKey", {"--am62-soc", "hsse", "--am62-key", "ktr", "--am62-hardware-id", "0x28"}, 0x28, 27,
     "[INF]:Device provisioned with KTR secure boot key."},
    {"BootloaderRunning", {"--am62-in-bootloader", "--am62-hardware-id", "0x2A"}, 0x2A, 25,
     "[INF]:Hardware ID: 0x2a"},
    // Neither ROM nor bootloader manifestation tolerant, both holding the
    // host to their poll timeouts.
    {"StrictDevices",
     {"--am62-soc", "hsfs", "--am62-hardware-id", "0x25", "--am62-not-tolerant", "--am62-poll-timeout-ms", "3"}, 0x25,
     25, "[INF]:Detected SoC via DFU INFO interface: AM62 HS-FS"},
};

class DfuRecovery : public E2eTest, public ::testing::WithParamInterface<Am62Case> {
protected:
    void SetUp() override
    {
        if (!emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
        E2eTest::SetUp();
    }
};

ByteBuffer am62Firmware(const std::map<std::string, ByteBuffer>& staged, std::uint32_t tiboot3Type)
{
    FirmwareFileHeader header;
    header.platform = "quill_64";
    FirmwareWriter writer(header);
    writer.addPartition(0, 0, staged.at("root"));
    writer.addPartition(23, 2, staged.at("u-boot"));
    // One boot loader build per SoC type; only the unit's own is written.
    for (std::uint32_t type = 24; type <= 27; ++type)
        writer.addPartition(type, 4, type == tiboot3Type ? staged.at("tiboot3") : patternBytes(3000, type));
    return writer.build();
}

TEST_P(DfuRecovery, FirmwareIsWrittenThroughTheNamedInterfaces)
{
    const Am62Case& unit = GetParam();
    const std::vector<LayoutSlot> layout = boardLayout(unit.hardwareId);
    prepareFlash(unit.hardwareId == 0x28 ? 64u << 20 : 32u << 20);
    const std::map<std::string, ByteBuffer> staged = {
        {"root", patternBytes(400000, 11)}, {"u-boot", patternBytes(90001, 12)}, {"tiboot3", patternBytes(50000, 13)}};
    const std::string fw = writeFile("fw.bin", am62Firmware(staged, unit.tiboot3Type));

    std::vector<std::string> unitArgs = unit.unitArgs;
    unitArgs.insert(unitArgs.end(), {"--am62-boot-delay-ms", "100", "--stats"});
    const ProcessResult r = runMiramendWithAm62(unitArgs, {"-l", "info", fw}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // The simulated devices saw no request that broke the DFU protocol.
    EXPECT_NE(r.err.find(", DFU protocol errors 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(unit.detected), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Platform: quill_64\n"), std::string::npos);
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(layout, staged, kSectorSize);
}

INSTANTIATE_TEST_SUITE_P(Units, DfuRecovery, ::testing::ValuesIn(kUnits),
                         [](const auto& info) { return std::string(info.param.name); });

class DfuEraseConfig : public DfuRecovery {};

TEST_F(DfuEraseConfig, WipesOnlyTheFlashdisk)
{
    const std::vector<LayoutSlot> layout = boardLayout(0x25);
    prepareFlash(32u << 20);
    const ProcessResult r = runMiramendWithAm62({"--am62-hardware-id", "0x25"}, {"--erase-config"}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Do you really want to erase all user data [y/n]? "), std::string::npos);
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(layout, {{"flashdisk", {}}});
}

// A unit that took its bootloader and is not back where this run looks for
// it: never started, or came up at another port of the hub than the one
// asked for. The run says what happened and where to look, without the
// advice on cable and button (the unit was found and took the bootloader).
TEST_F(DfuEraseConfig, ABootloaderThatDoesNotComeBackIsSaidAsSuch)
{
    struct Case {
        const char* what;
        std::vector<std::string> unitArgs;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"never starts", {"--am62-never-returns"}, {"--erase-config"}},
        {"comes up elsewhere", {"--am62-returns-at-port", "2"}, {"--usb-port", "1-1", "--erase-config"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareFlash(32u << 20);
        std::vector<std::string> unitArgs = c.unitArgs;
        unitArgs.insert(unitArgs.end(), {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100", "--stats"});
        const ProcessResult r = runMiramendWithAm62(unitArgs, c.args, "y\n\n");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("[ERR]:The unit took its bootloader and did not come back at USB port 1-1 within 5 "
                             "seconds\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Unsupported device"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\"miramend --list\" shows at which USB port units are. Then restart this utility.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Please use an USB A-B cable"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(", DFU protocol errors 0\n"), std::string::npos) << r.err;
        expectFlashUntouched();
    }
}

// A run that was killed, or ran out of time, left the unit's DFU device in
// the middle of a transfer; the next run of the program recovers the unit
// without a request the state does not allow (a factory reset: the
// shortest write).
TEST_F(DfuEraseConfig, TheNextRunRecoversAUnitThatARunLeftMidTransfer)
{
    struct Case {
        const char* what;
        std::vector<std::string> unitArgs;
        const char* line;  // how the host met the state
    };
    const Case cases[] = {
        {"boot ROM programming a bootloader block", {"--am62-start-state", "4"},
         "[DBG]:DFU[SocId]: state(4) = DfuDownloadBusy, status(0) = No error\n"},
        // A run killed after the whole bootloader was sent: the reset starts
        // it, and the ROM leaves the bus as after a download of this run.
        {"boot ROM waiting for the reset after the whole bootloader",
         {"--am62-not-tolerant", "--am62-start-state", "8"},
         "[INF]:The boot ROM has started the bootloader an earlier run sent\n"},
        {"bootloader with a download left open", {"--am62-in-bootloader", "--am62-start-state", "5"},
         "[DBG]:DFU[INFO]: Aborting previous incomplete DFU transfer\n"},
        {"bootloader waiting for the reset after a download",
         {"--am62-in-bootloader", "--am62-not-tolerant", "--am62-start-state", "8"},
         "[DBG]:DFU[INFO]: Resetting USB to leave state(8) = DfuManifestWaitReset\n"},
        {"bootloader in dfuERROR", {"--am62-in-bootloader", "--am62-start-state", "10:15"},
         "[DBG]:DFU[INFO]: Clearing DFU error status\n"},
    };
    const std::vector<LayoutSlot> layout = boardLayout(0x25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareFlash(32u << 20);
        std::vector<std::string> unitArgs = c.unitArgs;
        unitArgs.insert(unitArgs.end(), {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100", "--stats"});
        const ProcessResult r = runMiramendWithAm62(unitArgs, {"-l", "debug", "--erase-config"}, "y\n\n");
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", DFU protocol errors 0\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[ERR]:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Please use an USB A-B cable"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
        expectFlash(layout, {{"flashdisk", {}}});
    }
}

}  // namespace
