// Recoveries without a DEVICE argument: the simulated units appear as USB
// devices of an emulated machine (umockdev) and miramend finds them through
// its own device inventory.
#include "base/StandInImages.h"
#include "tests/e2e/E2eFixture.h"

#include <gtest/gtest.h>


#include <fstream>
#include <iterator>

namespace {

class AutoDetect : public E2eTest {
protected:
    void SetUp() override
    {
        if (!emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated machine";
        E2eTest::SetUp();
    }

    // The SAMA5D3 unit on USB serial port ttyName, with the command inside
    // its emulated machine.
    std::vector<std::string> samBaUnit(const std::string& ttyName, const std::string& flashFile) const
    {
        return {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "at91", "--controller", "sama5d3",
                "--hardware-id", "0x18", "--flash-file", flashFile, "--usb-tty", ttyName, "--"};
    }

    ProcessResult run(std::vector<std::string> argv, const std::vector<std::string>& miramendArgs)
    {
        argv.push_back(buildPath("app/miramend"));
        argv.insert(argv.end(), miramendArgs.begin(), miramendArgs.end());
        ProcessOptions options;
        options.input = "y\n\n";
        options.timeoutSeconds = 300;
        // The simulator's "-- COMMAND" mode allows stand-ins on its own.
        options.unsetEnv = {StandInImages::kAllowVariable};
        return runProcess(argv, options);
    }

    std::string firmware(std::map<std::string, ByteBuffer>& staged)
    {
        return writeFile("fw.bin", vestaWriter(staged, 300000).build());
    }
};

TEST_F(AutoDetect, SamBaUnitIsFoundThroughTheSerialPortInventory)
{
    prepareFlash(32u << 20);
    std::map<std::string, ByteBuffer> staged;
    const std::string fw = firmware(staged);

    const ProcessResult r = run(samBaUnit("ttyACM3", flashFile_), {"-l", "info", fw});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[INF]:Found SAM-BA device on /dev/ttyACM3\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(boardLayout(0x18), staged);
}

struct SecondUnit {
    const char* name;
    // Started first; the SAM-BA unit and miramend run inside its machine.
    std::vector<std::string> argv;
};

class TwoUnits : public AutoDetect, public ::testing::WithParamInterface<SecondUnit> {};

TEST_P(TwoUnits, AreRefusedWithoutTouchingEither)
{
    prepareFlash(32u << 20);
    const ByteBuffer otherFlash = patternBytes(32u << 20, 9);
    writeFile("other.bin", otherFlash);
    std::map<std::string, ByteBuffer> staged;
    const std::string fw = firmware(staged);

    std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim")};
    for (const std::string& word : GetParam().argv)
        argv.push_back(word == "OTHER" ? path("other.bin") : word);
    const std::vector<std::string> inner = samBaUnit("ttyACM0", flashFile_);
    argv.insert(argv.end(), inner.begin(), inner.end());

    const ProcessResult r = run(argv, {"-l", "info", fw});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[ERR]:Multiple connected devices found\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Do you want to start the recovery procedure"), std::string::npos) << r.out;
    expectFlashUntouched();
    EXPECT_TRUE(fileBytes(path("other.bin")) == otherFlash) << "the other unit's flash changed";
}

const SecondUnit kSecondUnits[] = {
    {"Am62DfuDevice", {"--personality", "am62", "--am62-flash", "OTHER", "--"}},
    {"SecondSamBaPort",
     {"--personality", "at91", "--controller", "sama5d2", "--flash-file", "OTHER", "--usb-tty", "ttyACM1", "--"}},
};

INSTANTIATE_TEST_SUITE_P(Units, TwoUnits, ::testing::ValuesIn(kSecondUnits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
