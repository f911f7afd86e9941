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
#include <cstdlib>
#include <string>
#include <vector>

// The C runtime writes text streams with CRLF line ends on Windows.
inline std::string withoutCarriageReturns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

inline constexpr const char* kComPort = "COM21";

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

    // Wine reads its port mapping when its server starts.
    void mapComPort(const std::string& device, const char* port = kComPort)
    {
        const ProcessResult added = runProcess(
            {wine_, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", port, "/t", "REG_SZ", "/d", device, "/f"});
        ASSERT_EQ(added.exitStatus, 0) << added.out << added.err;
        runProcess({wineserver_, "-k"});
        runProcess({wineserver_, "-w"});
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
