// Whole recoveries by the Windows executable under Wine, through a COM port
// that Wine maps to the simulated unit's pseudo-terminal. Run by
// scripts/test-windows.sh, which names the executable and prepares the Wine
// prefix; without MIRAMEND_WINDOWS_EXE the tests are skipped.
#include "tests/support/TestPki.h"
#include "tests/windows/WineRun.h"
#include "tools/fwpack/FirmwareSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace {

ByteBuffer firmwareFile(const std::string& platform,
                        const std::vector<std::tuple<std::uint32_t, std::uint32_t, ByteBuffer>>& partitions)
{
    FirmwareFileHeader header;
    header.platform = platform;
    FirmwareWriter writer(header);
    for (const auto& [type, subtype, data] : partitions)
        writer.addPartition(type, subtype, data);
    return writer.build();
}

struct UnitCase {
    const char* name;
    std::vector<std::string> simulatorArgs;
    std::uint8_t hardwareId;
    const char* platform;
    std::uint32_t ubootType;
    std::int32_t bootstrapType;  // -1: the layout has no at91bootstrap slot
};

const UnitCase kUnits[] = {
    {"SAMA5D3", {"--controller", "sama5d3", "--hardware-id", "0x18"}, 0x18, "vesta", 16, -1},
    {"SecureSAMA5D2", {"--controller", "sama5d2-secure", "--secure-rom", "new"}, 0x1A, "quill", 17, 20},
};

class WineRecovery : public WineRun, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(WineRecovery, FirmwareIsWrittenIntoItsSlotsThroughACOMPort)
{
    const UnitCase& unit = GetParam();
    const std::vector<LayoutSlot> layout = boardLayout(unit.hardwareId);
    prepareFlash(32u << 20);

    std::map<std::string, ByteBuffer> staged;
    staged["root"] = patternBytes(300000, 11);
    staged["u-boot"] = patternBytes(70000, 12);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, ByteBuffer>> partitions = {
        {0, 0, staged["root"]},
        {unit.ubootType - 1, 2, patternBytes(5000, 13)},  // a build for other boards
        {unit.ubootType, 2, staged["u-boot"]},
    };
    if (unit.bootstrapType >= 0) {
        staged["at91bootstrap"] = patternBytes(12345, 14);
        partitions.emplace_back(static_cast<std::uint32_t>(unit.bootstrapType), 4, staged["at91bootstrap"]);
    }
    // Drive Z: is the Unix root in every Wine prefix.
    const std::string fw = "Z:" + writeFile("fw.bin", firmwareFile(unit.platform, partitions));

    const std::string device = startAt91(unit.simulatorArgs);
    ASSERT_FALSE(device.empty()) << simulatorLog();
    mapComPort(device);
    const ProcessResult r = runWindowsMiramend({wineComPort(), fw}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Loading firmware file specified on command line: " + fw + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("[100%]\n"), std::string::npos);
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out << r.err;
    simulator_.reset();
    expectFlash(layout, staged);
}

INSTANTIATE_TEST_SUITE_P(Units, WineRecovery, ::testing::ValuesIn(kUnits),
                         [](const auto& info) { return std::string(info.param.name); });

// The Windows build's trust root is compiled in; --trust-root names a folder
// in Windows form (here on drive Z:, the Unix root).
TEST_F(WineRun, RequiredSignatureIsCheckedAgainstATrustRootNamedOnTheCommandLine)
{
    const TestPki& pki = TestPki::instance();
    const std::string root = pki.makeTrustRoot("wine-trust", pki.caCert, pki.otherCert);
    std::string backslashed = "Z:" + root + "\\";
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    struct Case {
        const char* what;
        ByteBuffer file;
        std::string trustRoot;
        int status;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"trusted signer", signedSecureUnitFirmware(pki.rsaKey, pki.rsaCert), backslashed, 0,
         "Signature check passed\n"},
        {"forged: trusted root appended", signedSecureUnitFirmware(pki.rogueKey, pki.rogueCert, pki.caCert),
         "Z:" + root, 1, "Signature check failed: Invalid certificate.\n"},
        {"untrusted signer", signedSecureUnitFirmware(pki.rogueKey, pki.rogueCert), "Z:" + root, 1,
         "Signature check failed: Untrusted key certificate.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareFlash(32u << 20);
        const std::string fw = "Z:" + writeFile("fw.bin", c.file);
        const std::string device = startAt91(kSecureUnitArgs);
        ASSERT_FALSE(device.empty()) << simulatorLog();
        mapComPort(device);
        const ProcessResult r = runWindowsMiramend({"--trust-root", c.trustRoot, wineComPort(), fw}, "y\n\n");
        EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out << r.err;
        simulator_.reset();
        if (c.status == 0) {
            EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
            expectFlash(boardLayout(kSecureUnitBoard), secureUnitSlots());
            continue;
        }
        EXPECT_EQ(r.out.find("[y/n]"), std::string::npos) << r.out;
        expectFlashUntouched();
    }
}

// A trust root without a drive letter is found on whatever drive and in
// whatever folder the run starts: refused before anything else happens.
TEST_F(WineRun, TrustRootWithoutADriveLetterIsRefused)
{
    for (const char* root : {"usr\\local", "\\usr\\local", "/usr/local", "C:pki", "\\\\server\\share\\pki"}) {
        SCOPED_TRACE(root);
        const ProcessResult r = runWindowsMiramend({"--trust-root", root, wineComPort(), "Z:/nowhere/fw.bin"}, "");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string("The trust root must be an absolute path with a drive letter: ") + root +
                                  "\n\nmiramend ",
                              0),
                  0u)
            << r.err;
    }
}

// Without --trust-root the executable looks under the root it was built
// with: the documented default, where an installer puts the trust files.
TEST_F(WineRun, BuiltInTrustRootIsTheDocumentedDefault)
{
    prepareFlash(32u << 20);
    const std::string fw = "Z:" + writeFile("fw.bin", signedVestaFirmware());
    const std::string device = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
    ASSERT_FALSE(device.empty()) << simulatorLog();
    mapComPort(device);
    const ProcessResult r = runWindowsMiramend({"--require-signature", wineComPort(), fw}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Trust file C:/Program Files/miramend/etc/pki/fw-signing/fw_signing_cert_2030.pem is missing"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("for reading failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Signature check failed: Cannot verify key certificate.\n"), std::string::npos) << r.out;
    simulator_.reset();
    expectFlashUntouched();
}

// The new log file's access list names its owner only. Wine keeps such a
// list as the Unix mode of the file it creates, which is seen from here:
// the owner's entry becomes the user and group bits (a group of one here),
// and nobody else gets any (a file made without the list is 0644).
TEST_F(WineRun, NewLogFileIsOpenToItsOwnerOnly)
{
    const std::string log = path("support.log");
    const ProcessResult r = runWindowsMiramend({"--log-file", "Z:" + log, "--list"}, "");
    EXPECT_FALSE(r.timedOut);
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0) << r.out << r.err;
    EXPECT_EQ(info.st_mode & 07, 0u) << std::oct << (info.st_mode & 07777);
    EXPECT_NE(TestPki::readFile(log).find("Command line: "), std::string::npos);
}

}  // namespace

// A record made by the Windows executable through a COM port replays on
// Linux: the Linux build's requests match what the Windows one sent, and
// the answers give the same outcome.
TEST_F(WineRun, RecordOfAWindowsRunReplaysOnLinux)
{
    prepareFlash(32u << 20);
    const char* source = std::getenv("MIRAMEND_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "scripts/test-windows.sh names the source folder";
    const std::string fw = std::string(source) + "/tests/recordings/quill.fw";
    const std::string device = startAt91({"--controller", "sama5d2-secure", "--secure-rom", "new"});
    ASSERT_FALSE(device.empty()) << simulatorLog();
    mapComPort(device);
    const ProcessResult recorded = runWindowsMiramend({"--record", "Z:" + path("win.rec"), "--yes", wineComPort(), "Z:" + fw}, "");
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.out << recorded.err;
    simulator_.reset();
    EXPECT_NE(fileText(path("win.rec")).find("\nsystem Windows"), std::string::npos);

    ProcessOptions options;
    options.closeStdin = true;
    options.timeoutSeconds = 120;
    const ProcessResult replayed = runProcess({buildPath("tools/unitsim/miramend-unitsim"), "--replay", path("win.rec"),
                                               "--", buildPath("app/miramend"), "--yes", "{port}", fw},
                                              options);
    EXPECT_EQ(replayed.exitStatus, 0) << replayed.out << replayed.err;
    EXPECT_NE(replayed.out.find(kSuccessText), std::string::npos) << replayed.out;
    EXPECT_NE(replayed.err.find("miramend-unitsim: replay: all "), std::string::npos) << replayed.err;
}
