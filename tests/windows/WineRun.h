// Runs of the Windows executable under Wine beside the unit simulator: the
// COM port Wine maps to the simulated unit's pseudo-terminal and the run
// itself. scripts/test-windows.sh names the executable and Wine's programs
// and prepares the Wine prefix; without MIRAMEND_WINDOWS_EXE the tests skip.
#pragma once

#include "base/StandInImages.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TestPki.h"
#include "tools/fwpack/FirmwareSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The C runtime writes text streams with CRLF line ends on Windows.
inline std::string withoutCarriageReturns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

inline std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The COM port of this test program's units. Programs that run side by
// side in one Wine prefix are each given one of their own
// (MIRAMEND_WINE_COM_PORT, set by scripts/test-windows.sh).
inline const std::string& wineComPort()
{
    static const std::string port = [] {
        const char* value = std::getenv("MIRAMEND_WINE_COM_PORT");
        return std::string(value != nullptr && *value != '\0' ? value : "COM21");
    }();
    return port;
}

// The Windows spelling of a path of this machine: drive Z: is the Unix root.
inline std::string windowsPath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Firmware for the simulated SAMA5D3 board 0x18, signed by the test PKI's
// trusted signer.
inline ByteBuffer signedVestaFirmware()
{
    const TestPki& pki = TestPki::instance();
    FirmwareFileHeader header;
    header.platform = "vesta";
    FirmwareWriter writer(header);
    writer.addPartition(0, 0, patternBytes(300000, 11));
    writer.addPartition(16, 2, patternBytes(70000, 12));
    FirmwareSigner signer;
    std::string problem;
    EXPECT_TRUE(signer.load(pki.rsaKey, pki.rsaCert, problem) && signer.signInto(writer, problem)) << problem;
    return writer.build();
}

// The simulator's secure SAMA5D2 unit (board 0x1A). A whole recovery of it
// takes seconds, where the standard monitor's flash program is waited on
// after every erased block for most of a minute, so the tests whose subject
// is not the monitor recover this one (the standard one has its own test).
inline const std::vector<std::string> kSecureUnitArgs = {"--controller", "sama5d2-secure", "--secure-rom", "new"};
inline constexpr std::uint8_t kSecureUnitBoard = 0x1A;

// What the secure unit's slots hold after a recovery from
// signedSecureUnitFirmware.
inline std::map<std::string, ByteBuffer> secureUnitSlots()
{
    return {{"root", patternBytes(300000, 11)},
            {"u-boot", patternBytes(70000, 12)},
            {"at91bootstrap", patternBytes(12345, 14)}};
}

// Firmware for the secure unit signed with key and cert; appended, when
// given, is a file carried as one more partition after the signature.
inline ByteBuffer signedSecureUnitFirmware(const std::string& key, const std::string& cert,
                                           const std::string& appended = "")
{
    std::map<std::string, ByteBuffer> slots = secureUnitSlots();
    FirmwareFileHeader header;
    header.platform = "quill";
    FirmwareWriter writer(header);
    writer.addPartition(0, 0, slots["root"]);
    writer.addPartition(17, 2, slots["u-boot"]);
    writer.addPartition(20, 4, slots["at91bootstrap"]);  // the new secure ROM's build
    FirmwareSigner signer;
    std::string problem;
    EXPECT_TRUE(signer.load(key, cert, problem) && signer.signInto(writer, problem)) << problem;
    if (!appended.empty()) {
        const std::string text = TestPki::readFile(appended);
        writer.addPartition(99, 0, ByteBuffer(text.begin(), text.end()));
    }
    return writer.build();
}

// Programs are started by path; the driver script names Wine's.
inline std::string wineProgram(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

class WineRun : public E2eTest {
protected:
    void SetUp() override
    {
        const char* exe = std::getenv("MIRAMEND_WINDOWS_EXE");
        if (exe == nullptr || *exe == '\0')
            GTEST_SKIP() << "MIRAMEND_WINDOWS_EXE names no Windows executable (scripts/test-windows.sh sets it)";
        exe_ = exe;
        E2eTest::SetUp();
    }

    // Wine finds a COM port through the prefix's dosdevices folder, where
    // comN is a symbolic link to the Unix device, followed at each open:
    // pointing it at the unit's pseudo-terminal needs no restart of the
    // Wine server, so the tests of other programs in the prefix go on.
    void mapComPort(const std::string& device)
    {
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && *prefix != '\0') << "scripts/test-windows.sh names the Wine prefix";
        const std::filesystem::path link = std::filesystem::path(prefix) / "dosdevices" / lowercase(wineComPort());
        const std::filesystem::path next = link.string() + ".next";
        std::error_code error;
        std::filesystem::remove(next, error);
        std::filesystem::create_symlink(device, next, error);
        ASSERT_FALSE(error) << next << ": " << error.message();
        // Renamed into place, so that no open finds the port missing.
        std::filesystem::rename(next, link, error);
        ASSERT_FALSE(error) << link << ": " << error.message();
    }

    ProcessResult runWindowsMiramend(const std::vector<std::string>& args, const std::string& input)
    {
        std::vector<std::string> argv = {wine_, exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.input = input;
        options.timeoutSeconds = 300;
        // This build's device programs may be stand-ins; Wine passes the
        // variable on to the Windows program.
        options.env = {{StandInImages::kAllowVariable, "1"}};
        ProcessResult r = runProcess(argv, options);
        r.out = withoutCarriageReturns(r.out);
        r.err = withoutCarriageReturns(r.err);
        return r;
    }

    std::string exe_;
    std::string wine_ = wineProgram("MIRAMEND_WINE", "/usr/bin/wine");
    std::string wineserver_ = wineProgram("MIRAMEND_WINESERVER", "/usr/bin/wineserver");
};
