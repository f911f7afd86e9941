// Runs that must leave the unit alone: a build's stand-in device programs
// without the permission to send them, and a serial port that another
// program holds. The simulator's statistics show what reached the unit.
#include "base/StandInImages.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/support/PortHolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <optional>

namespace {

constexpr const char* kVariable = StandInImages::kAllowVariable;
constexpr const char* kStandInLine = "[ERR]:This build has no device images and can only serve the unit simulator\n";

class UnitGuard : public E2eTest {
protected:
    // A SAMA5D3 unit with its statistics on, and a firmware file for it.
    std::string startUnit()
    {
        std::remove(path("unitsim.log").c_str());
        prepareFlash(32u << 20);
        const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18", "--stats"});
        EXPECT_FALSE(port.empty()) << simulatorLog();
        return port;
    }

    std::string firmware() { return writeFile("fw.bin", vestaWriter(staged_, 200000).build()); }

    // Stops the simulator and checks that nothing reached the unit.
    void expectUnitUntouched()
    {
        simulator_.reset();
        const std::string log = simulatorLog();
        EXPECT_EQ(simulatorStatistic(log, "line bytes from host"), 0u) << log;
        EXPECT_EQ(simulatorStatistic(log, "applet calls"), 0u) << log;
        expectFlashUntouched();
    }

    std::map<std::string, ByteBuffer> staged_;
};

TEST_F(UnitGuard, StandInImagesGoOnlyWithThePermission)
{
    if (!StandInImages::inThisBuild())
        GTEST_SKIP() << "built with the real device images, which need no permission";
    struct Case {
        const char* what;
        std::optional<std::string> value;  // none: not set
        bool recovers;
    };
    const Case cases[] = {
        {"not set", std::nullopt, false},
        {"0", "0", false},
        {"yes", "yes", false},
        {"1", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string port = startUnit();
        const std::string fw = firmware();
        const ProcessResult r = c.value ? runMiramend({port, fw}, "y\n\n", {{kVariable, *c.value}})
                                        : runMiramend({port, fw}, "y\n\n", {}, {kVariable});
        if (c.recovers) {
            EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(kStandInLine), std::string::npos) << r.err;
            simulator_.reset();
            EXPECT_GT(simulatorStatistic(simulatorLog(), "applet calls").value_or(0), 0u) << simulatorLog();
            expectFlash(boardLayout(0x18), staged_);
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_EQ(r.err, kStandInLine) << "one line and nothing else";
        EXPECT_EQ(r.out.find("Supported device detected"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n--- Press Enter ---\n"), std::string::npos) << r.out;
        expectUnitUntouched();
    }
}

TEST_F(UnitGuard, StandInBootloaderIsRefusedWhereTheSimulatorIsToldSo)
{
    if (!StandInImages::inThisBuild())
        GTEST_SKIP() << "built with the real device images, which need no permission";
    void* preload = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (preload == nullptr)
        GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
    dlclose(preload);
    prepareFlash(32u << 20);
    // The simulator keeps a value it is given instead of allowing stand-ins.
    const ProcessResult r =
        runMiramendWithAm62({"--am62-hardware-id", "0x25", "--stats"}, {"--erase-config"}, "y\n\n", {{kVariable, "0"}});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(kStandInLine), std::string::npos) << r.err;
    EXPECT_EQ(simulatorStatistic(r.err, "line bytes from host and to host"), 0u) << r.err;
    EXPECT_EQ(r.err.find("the ROM booted"), std::string::npos) << r.err;
    expectFlashUntouched();
}

TEST_F(UnitGuard, PortHeldByAnotherProgramIsRefusedUntouched)
{
    const std::string port = startUnit();
    const std::string fw = firmware();
    PortHolder holder(port, true);
    ASSERT_TRUE(holder.ready());
    const ProcessResult r = runMiramend({port, fw}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "[ERR]:Failed to initialize SAM-BA link: " + port +
                         " is in use by another program (ModemManager, a terminal program, a second miramend)\n");
    EXPECT_NE(r.out.find("Please use an USB A-B cable"), std::string::npos) << r.out;
    expectUnitUntouched();
}

// An option typed after the arguments, or an argument too many, is an
// option error: never a run that goes on without it (an unsigned file
// written although --require-signature was typed last).
TEST_F(UnitGuard, ArgumentsLeftOverAreOptionErrorsBeforeTheUnitIsTouched)
{
    const std::string port = startUnit();
    const std::string fw = firmware();  // unsigned
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{port, fw, "--require-signature"}, "Option --require-signature: options must come before DEVICE and FW_FILE.\n"},
        {{port, "--verify", fw}, "Option --verify: options must come before DEVICE and FW_FILE.\n"},
        {{port, fw, "extra.bin"}, "Argument extra.bin: only DEVICE and FW_FILE may follow the options.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult r = runMiramend(c.args, "y\n\n");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage:\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "no banner, no prompt";
    }
    expectUnitUntouched();
}

}  // namespace
