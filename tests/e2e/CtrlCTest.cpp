// Ctrl-C (SIGINT) during whole runs: at the confirmation prompt the run ends
// at once; while writing, the first one warns and a second one within five
// seconds stops between two transfers, after which a new run recovers the
// unit.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TextSearch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* kWarning = "Press Ctrl-C again within 5 seconds to stop anyway";
constexpr const char* kStopping = "\nStopping after the current transfer.\n";
constexpr const char* kRecoveryStopped =
    "\nRecovery stopped on user request (Ctrl-C). The unit is left without a bootable\n"
    "firmware: it needs a new recovery run.\n";
constexpr const char* kStoppedBeforeChanges =
    "\nStopped on user request (Ctrl-C). The flash of the unit has not been changed.\n";

// Bytes that never read as erased flash, so that how far a slot has been
// written shows in its first bytes that differ from them.
ByteBuffer neverErased(std::size_t size, std::uint32_t seed)
{
    ByteBuffer bytes = patternBytes(size, seed);
    for (std::uint8_t& b : bytes)
        b = b == 0xFF ? 0xFE : b;
    return bytes;
}

bool waitUntil(const std::function<bool()>& condition, ChildProcess::Clock::time_point deadline)
{
    while (!condition()) {
        if (ChildProcess::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CtrlC : public E2eTest {
protected:
    // Leading bytes of the slot that already hold the staged bytes.
    std::size_t writtenPrefix(const LayoutSlot& slot, const ByteBuffer& staged) const
    {
        ByteBuffer now(staged.size());
        std::ifstream in(flashFile_, std::ios::binary);
        in.seekg(slot.offset);
        in.read(reinterpret_cast<char*>(now.data()), static_cast<std::streamsize>(now.size()));
        return firstDifference(staged, now);
    }

    // Presses Ctrl-C once writing has begun, then again after the warning
    // (again if a loaded machine let five seconds pass in between); returns
    // how far the slot was written when the stopping press had been sent.
    std::size_t stopWhileWriting(ChildProcess& run, const LayoutSlot& slot, const ByteBuffer& staged,
                                 ChildProcess::Clock::time_point deadline)
    {
        EXPECT_TRUE(run.waitFor([&](const ProcessResult&) { return writtenPrefix(slot, staged) >= 256; }, deadline))
            << run.sofar().out << run.sofar().err;
        run.signal(SIGINT);
        EXPECT_TRUE(run.waitForOutput(kWarning, deadline)) << run.sofar().out;
        for (std::size_t warnings = 1;; ++warnings) {
            run.signal(SIGINT);
            const std::size_t atPress = writtenPrefix(slot, staged);
            const bool answered = run.waitFor(
                [&](const ProcessResult& r) {
                    return r.out.find(kStopping) != std::string::npos || countOf(r.out, kWarning) > warnings;
                },
                deadline);
            if (!answered || run.sofar().out.find(kStopping) != std::string::npos)
                return atPress;
        }
    }

    // A firmware file with one u-boot build, of the given type.
    std::string ubootFirmware(const char* platform, std::uint32_t type, const ByteBuffer& bytes) const
    {
        FirmwareFileHeader header;
        header.platform = platform;
        FirmwareWriter writer(header);
        writer.addPartition(type, 2, bytes);
        return writeFile("fw.bin", writer.build());
    }

    // Runs miramend, answers y, stops it with two presses while it writes
    // the slot, and checks what the stop leaves: status 1, the stop text,
    // no success, no final prompt, no error, and no more than the transfer
    // under way at the stopping press written after it.
    void interruptWriting(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const LayoutSlot& slot, const ByteBuffer& staged, std::size_t transfer)
    {
        ProcessOptions options;
        options.input = "y\n";
        options.keepStdinOpen = true;
        options.env = env;
        std::vector<std::string> argv = {buildPath("app/miramend")};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess run(argv, options);
        const auto deadline = ChildProcess::Clock::now() + 240s;
        const std::size_t atPress = stopWhileWriting(run, slot, staged, deadline);
        const ProcessResult r = run.finish(deadline);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(kRecoveryStopped), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kSuccessText), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
        // A machine with no serial ports at all says so during discovery;
        // nothing else may be an error.
        EXPECT_EQ(countOf(r.err, "[ERR]"), countOf(r.err, "[ERR]:Cannot list serial ports in "))
            << "a stop is no error: " << r.err;
        const std::size_t written = writtenPrefix(slot, staged);
        EXPECT_LE(written, atPress + transfer) << "more than the transfer under way was written after the stop";
        EXPECT_LT(written, staged.size());
    }
};

TEST_F(CtrlC, AtTheConfirmationPromptEndsAtOnce)
{
    prepareFlash(32u << 20);
    const std::string fw = ubootFirmware("vesta", 16, patternBytes(70000, 2));
    const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
    ASSERT_FALSE(port.empty()) << simulatorLog();

    ProcessOptions options;
    options.keepStdinOpen = true;  // nobody answers
    ChildProcess run({buildPath("app/miramend"), port, fw}, options);
    const auto deadline = ChildProcess::Clock::now() + 120s;
    ASSERT_TRUE(run.waitForOutput("Do you want to start the recovery procedure [y/n]? ", deadline))
        << run.sofar().out << run.sofar().err;
    run.signal(SIGINT);
    // The test's own bound: a run that waits on regardless fails here.
    const ProcessResult r = run.finish(ChildProcess::Clock::now() + 30s);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(kStoppedBeforeChanges), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kSuccessText), std::string::npos) << r.out;
    simulator_.reset();
    expectFlashUntouched();
}

TEST_F(CtrlC, TwoPressesWhileWritingASamBaUnitStopWithinOneTransfer)
{
    const std::vector<LayoutSlot> layout = boardLayout(0x18);
    prepareFlash(32u << 20);
    const std::map<std::string, ByteBuffer> staged = {{"u-boot", neverErased(1u << 20, 5)}};
    const std::string fw = ubootFirmware("vesta", 16, staged.at("u-boot"));
    // Page programming takes its datasheet time, 0.36 s per 128 KiB buffer.
    const std::string port = startAt91(
        {"--controller", "sama5d3", "--hardware-id", "0x18", "--flash-timing", "typical", "--buffer-size", "0x20000"});
    ASSERT_FALSE(port.empty()) << simulatorLog();
    interruptWriting({port, fw}, {}, slotNamed(layout, "u-boot"), staged.at("u-boot"), 0x20000);

    // The port was let go and the unit still sits in its monitor.
    const ProcessResult again = runMiramend({port, fw}, "y\n\n");
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(kSuccessText), std::string::npos) << again.out;
    simulator_.reset();
    expectFlash(layout, staged);
}

TEST_F(CtrlC, OnePressWhileVerifyingEndsTheCheckAtOnce)
{
    const std::vector<LayoutSlot> layout = boardLayout(0x18);
    prepareFlash(32u << 20);
    const std::map<std::string, ByteBuffer> staged = {{"u-boot", neverErased(1u << 20, 6)}};
    const std::string fw = ubootFirmware("vesta", 16, staged.at("u-boot"));
    // 32 KiB reads: the read-back takes 32 transfers, each a full
    // applet exchange.
    const std::string port =
        startAt91({"--controller", "sama5d3", "--hardware-id", "0x18", "--buffer-size", "0x8000"});
    ASSERT_FALSE(port.empty()) << simulatorLog();

    ProcessOptions options;
    options.input = "y\n";
    options.keepStdinOpen = true;
    ChildProcess run({buildPath("app/miramend"), "--verify", port, fw}, options);
    const auto deadline = ChildProcess::Clock::now() + 240s;
    ASSERT_TRUE(run.waitForOutput("\rVerifying data", deadline)) << run.sofar().out << run.sofar().err;
    run.signal(SIGINT);
    // All is written: no warning, no second press.
    const ProcessResult r = run.finish(ChildProcess::Clock::now() + 30s);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nVerification stopped on user request (Ctrl-C). The flash of the unit has been\n"
                         "written but not checked to the end.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kWarning), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Verifying data      [" + std::string(50, '#') + "] [100%]"), std::string::npos)
        << "the check ran to its end: " << r.out;
    EXPECT_EQ(r.out.find(kSuccessText), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
    EXPECT_EQ(countOf(r.err, "[ERR]"), 0u) << "a stop is no error: " << r.err;
    simulator_.reset();
    expectFlash(layout, staged);
}

TEST_F(CtrlC, OnePressWhileComparingEndsTheRunWithTheFlashUnchanged)
{
    prepareFlash(32u << 20);
    const std::string fw = ubootFirmware("vesta", 16, neverErased(1u << 20, 7));
    // 4 KiB reads: the comparison of the slot takes many transfers.
    const std::string port =
        startAt91({"--controller", "sama5d3", "--hardware-id", "0x18", "--buffer-size", "0x1000", "--stats"});
    ASSERT_FALSE(port.empty()) << simulatorLog();

    ProcessOptions options;
    options.input = "y\n";
    options.keepStdinOpen = true;
    ChildProcess run({buildPath("app/miramend"), "--skip-unchanged", port, fw}, options);
    const auto deadline = ChildProcess::Clock::now() + 240s;
    ASSERT_TRUE(run.waitForOutput("\rComparing data", deadline)) << run.sofar().out << run.sofar().err;
    run.signal(SIGINT);
    // Nothing has been erased yet: one press ends the run, as before the question.
    const ProcessResult r = run.finish(ChildProcess::Clock::now() + 30s);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(kStoppedBeforeChanges), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kWarning), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Skipped"), std::string::npos) << "the comparison ran to its end: " << r.out;
    EXPECT_EQ(r.out.find("Writing data"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
    EXPECT_EQ(countOf(r.err, "[ERR]"), 0u) << "a stop is no error: " << r.err;
    simulator_.reset();
    EXPECT_EQ(simulatorStatistic(simulatorLog(), "flash erased"), 0u) << simulatorLog();
    expectFlashUntouched();
}

class CtrlCAm62 : public CtrlC {
protected:
    void SetUp() override
    {
        if (!emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
        CtrlC::SetUp();
    }

    // The simulator's emulated machine with the AM62 unit, joined by the
    // runs below through its folder.
    std::map<std::string, std::string> startAm62(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "am62",
                                         "--am62-flash", flashFile_};
        argv.insert(argv.end(), args.begin(), args.end());
        simulator_ = std::make_unique<BackgroundProcess>(argv, path("unitsim.log"));
        std::string folder;
        waitUntil(
            [&] {
                const std::string log = simulatorLog();
                const std::size_t at = log.find("UMOCKDEV_DIR=");
                if (at == std::string::npos || log.find(')', at) == std::string::npos)
                    return false;
                folder = log.substr(at + 13, log.find(')', at) - at - 13);
                return true;
            },
            ChildProcess::Clock::now() + 60s);
        std::string asan = "verify_asan_link_order=0";
        if (const char* current = std::getenv("ASAN_OPTIONS"); current != nullptr && *current != '\0')
            asan = std::string(current) + ":" + asan;
        return {{"UMOCKDEV_DIR", folder}, {"LD_PRELOAD", "libumockdev-preload.so.0"}, {"ASAN_OPTIONS", asan}};
    }
};

TEST_F(CtrlCAm62, TwoPressesWhileWritingAnAm62UnitStopWithinOneTransfer)
{
    const std::vector<LayoutSlot> layout = boardLayout(0x25);
    prepareFlash(32u << 20);
    const std::map<std::string, ByteBuffer> staged = {{"u-boot", neverErased(1u << 20, 6)}};
    const std::string fw = ubootFirmware("quill_64", 23, staged.at("u-boot"));
    const std::map<std::string, std::string> machine =
        startAm62({"--am62-hardware-id", "0x25", "--am62-flash-timing", "--am62-boot-delay-ms", "100"});
    ASSERT_NE(machine.at("UMOCKDEV_DIR"), "") << simulatorLog();
    // The bootloader's transfer size; each 4 KiB sector is erased, then programmed.
    interruptWriting({fw}, machine, slotNamed(layout, "u-boot"), staged.at("u-boot"), 4096);

    // The unit runs the bootloader now; its interfaces were left idle.
    const ProcessResult again = runMiramend({"-l", "info", fw}, "y\n\n", machine);
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(kSuccessText), std::string::npos) << again.out;
    simulator_.reset();
    expectFlash(layout, staged, 4096);
}

}  // namespace

namespace {

// While the unit's bootloader is awaited a Ctrl-C ends the wait at once: no
// more attempts, no error, the flash as it was.
TEST_F(CtrlCAm62, PressWhileWaitingForTheBootloaderEndsTheWaitAtOnce)
{
    prepareFlash(32u << 20);
    // The bootloader comes back only after a minute: without the stop the
    // wait would run out its attempts and end with an error.
    const std::map<std::string, std::string> machine =
        startAm62({"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "60000"});
    ASSERT_NE(machine.at("UMOCKDEV_DIR"), "") << simulatorLog();
    ProcessOptions options;
    options.keepStdinOpen = true;
    options.env = machine;
    ChildProcess run({buildPath("app/miramend"), "-l", "debug", "--erase-config"}, options);
    const auto deadline = ChildProcess::Clock::now() + 120s;
    ASSERT_TRUE(run.waitFor([](const ProcessResult& r) { return r.err.find("Looking for DFU interfaces...") !=
                                                                std::string::npos; },
                            deadline))
        << run.sofar().out << run.sofar().err;
    run.signal(SIGINT);
    const ProcessResult r = run.finish(deadline);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(kStoppedBeforeChanges), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[DBG]:Stopped while waiting for the bootloader's interfaces\n"), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "[ERR]"), 0u) << "a stop is no error: " << r.err;
    simulator_.reset();
    expectFlashUntouched();
}

}  // namespace
