// Runs of the Windows executable under Wine beside the unit simulator: the
// COM port Wine maps to the simulated unit's pseudo-terminal and the run
// itself. scripts/test-windows.sh names the executable and Wine's programs
// and prepares the Wine prefix; without MIRAMEND_WINDOWS_EXE the tests skip.
#pragma once

#include "base/StandInImages.h"
#include "tests/e2e/E2eFixture.h"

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
    void mapComPort(const std::string& device)
    {
        const ProcessResult added = runProcess(
            {wine_, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", kComPort, "/t", "REG_SZ", "/d", device, "/f"});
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
