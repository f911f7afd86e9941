// The Windows executable in a real console under Wine (see ConsoleSession):
// file names of any characters and length, on the command line and typed
// at the prompt; the window of its own that waits for Enter however the run
// ends; COM ports in the device namespace's spelling. Run by
// scripts/test-windows.sh, like WineRecoveryTest.
#include "tests/windows/ConsoleSession.h"
#include "tests/windows/WineRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr int kStepSeconds = 120;

struct NameCase {
    const char* what;
    std::string relative;  // below the test folder
};

// A name outside every ANSI code page, one outside the OEM one, blanks, and
// a path over MAX_PATH (260).
std::vector<NameCase> nameCases()
{
    const std::string folder(120, 'd');
    return {
        {"umlaut", "fü.bin"},
        {"CJK", "固件.bin"},
        {"blanks", "name with spaces.bin"},
        {"path over 260 characters", folder + "/" + folder + "/" + std::string(40, 'f') + ".bin"},
    };
}

class WineConsole : public WineRun {
protected:
    // A simulated SAMA5D3 behind the test program's COM port.
    void startUnit()
    {
        prepareFlash(32u << 20);
        const std::string device = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
        ASSERT_FALSE(device.empty()) << simulatorLog();
        mapComPort(device);
    }

    std::string writeFirmwareAt(const std::string& relative)
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        return writeFile(relative, signedVestaFirmware());
    }

    std::map<std::string, std::string> environment() const
    {
        // The terminal's characters are UTF-8; the device programs may be stand-ins.
        return {{"LC_ALL", "C.UTF-8"}, {StandInImages::kAllowVariable, "1"}};
    }

    // The program alone in its console, as a double-click starts it.
    std::unique_ptr<ConsoleSession> startAlone(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {wine_, exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ConsoleSession>(argv, environment());
    }

    // The program started from a shell that shares its console.
    std::unique_ptr<ConsoleSession> startFromShell(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {wine_, "cmd", "/c", windowsPath(exe_)};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ConsoleSession>(argv, environment());
    }

    std::string trustRoot()
    {
        const TestPki& pki = TestPki::instance();
        return windowsPath(pki.makeTrustRoot("wine-console-trust", pki.caCert, pki.otherCert));
    }

};

// On the command line: the file is read whole and its signature checked
// before the unit is looked for (none is there); the name shows as given.
TEST_F(WineConsole, FileNamesOnTheCommandLineOpen)
{
    const std::string root = trustRoot();
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.what);
        const std::string fw = windowsPath(writeFirmwareAt(c.relative));
        auto session = startAlone({"--trust-root", root, fw});
        EXPECT_TRUE(session->waitFor("Loading firmware file specified on command line: " + fw + "\n", kStepSeconds))
            << session->screen();
        EXPECT_TRUE(session->waitFor("Signature check passed\n", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->waitFor("No connected devices found", kStepSeconds)) << session->screen();
        // Alone in its console: the error waits for Enter.
        EXPECT_TRUE(session->waitFor("--- Press Enter ---", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->type("\r"));
        EXPECT_EQ(session->finish(kStepSeconds), 1) << session->screen();
        EXPECT_EQ(session->screen().find("Error while"), std::string::npos) << session->screen();
    }
}

// Typed at the prompt through the console, the blanks' case quoted as a
// file dragged into the console is: the firmware is loaded and shown.
TEST_F(WineConsole, FileNamesTypedAtThePromptOpen)
{
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.what);
        const std::string fw = windowsPath(writeFirmwareAt(c.relative));
        startUnit();
        auto session = startAlone({wineComPort()});
        ASSERT_TRUE(session->waitFor("Enter the name of a firmware file: ", kStepSeconds)) << session->screen();
        const bool quoted = fw.find(' ') != std::string::npos;
        EXPECT_TRUE(session->type((quoted ? "\"" + fw + "\"" : fw) + "\r"));
        EXPECT_TRUE(session->waitFor("Firmware Details:", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->waitFor("The firmware is compatible with this device.", kStepSeconds)) << session->screen();
        ASSERT_TRUE(session->waitFor("[y/n]? ", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->type("n\r"));
        EXPECT_TRUE(session->waitFor("Exiting on user request.", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->waitFor("--- Press Enter ---", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->type("\r"));
        EXPECT_EQ(session->finish(kStepSeconds), 1) << session->screen();
        simulator_.reset();
        expectFlashUntouched();
    }
}

// Alone in its console, every end waits for Enter: an option error and a
// Ctrl-C at the prompt. Started from a shell, the option error ends at once.
TEST_F(WineConsole, WindowOfItsOwnWaitsForEnter)
{
    {
        SCOPED_TRACE("option error, alone");
        auto session = startAlone({"--no-such-option"});
        ASSERT_TRUE(session->waitFor("Invalid option: --no-such-option", kStepSeconds)) << session->screen();
        ASSERT_TRUE(session->waitFor("--- Press Enter ---", kStepSeconds)) << session->screen();
        // It reads the console now; it ends only with the key.
        EXPECT_TRUE(session->running());
        EXPECT_TRUE(session->type("\r"));
        EXPECT_EQ(session->finish(kStepSeconds), 1) << session->screen();
    }
    {
        SCOPED_TRACE("option error, from a shell");
        auto session = startFromShell({"--no-such-option"});
        EXPECT_EQ(session->finish(kStepSeconds), 1) << session->screen();
        EXPECT_NE(session->screen().find("Invalid option: --no-such-option"), std::string::npos) << session->screen();
        EXPECT_EQ(session->screen().find("Press Enter"), std::string::npos) << session->screen();
    }
    {
        // From a shell under Wine, cmd takes the Ctrl-C itself; the runs
        // from a shell above and the piped runs of WineRecoveryTest show
        // that nothing changes there.
        SCOPED_TRACE("Ctrl-C, alone");
        startUnit();
        auto session = startAlone({wineComPort()});
        ASSERT_TRUE(session->waitFor("Enter the name of a firmware file: ", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->type("\x03"));
        EXPECT_TRUE(session->waitFor("Stopped on user request (Ctrl-C).", kStepSeconds)) << session->screen();
        ASSERT_TRUE(session->waitFor("--- Press Enter ---", kStepSeconds)) << session->screen();
        EXPECT_TRUE(session->running());
        // Under Wine 8.0 the Enter typed after the Ctrl-C does not reach
        // this read, so the session ends here by its kill.
        session.reset();
        simulator_.reset();
        expectFlashUntouched();
    }
}

// \\.\COMn in either case is the port, and the firmware file after it is
// the firmware file.
TEST_F(WineConsole, DeviceNamespacePortIsTheDevice)
{
    const std::string fw = windowsPath(writeFirmwareAt("fw.bin"));
    for (const std::string& port : {"\\\\.\\" + wineComPort(), "\\\\.\\" + lowercase(wineComPort())}) {
        SCOPED_TRACE(port);
        startUnit();
        const ProcessResult r = runWindowsMiramend({port, fw}, "n\n");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("Loading firmware file specified on command line: " + fw + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Exiting on user request.\n"), std::string::npos) << r.out;
        simulator_.reset();
        expectFlashUntouched();
    }
}

}  // namespace
