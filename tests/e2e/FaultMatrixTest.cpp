// The fault matrix: whole runs of the program against simulated units that
// each fail in one way, on both paths. A failing run ends within its bound
// with status 1, the failing step's error line and never the success text,
// and every byte outside the slot being written stays as it was. A run that
// a unit broke off while writing can be repeated and then leaves exactly
// what one clean run leaves.
#include "tests/e2e/E2eFixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

enum class Unit { StandardSamBa, SecureSamBa, Am62 };

struct UnitSetup {
    std::vector<std::string> simulatorArgs;
    std::uint8_t hardwareId;
    const char* platform;
    std::uint32_t ubootType;
    std::uint32_t sectorSize;  // DFU units erase as they write; 0: whole slots
    std::vector<std::string> slots;  // the partitions of its firmware, in file order
};

// By Unit. SAM-BA units erase whole slots at 100 ms per block on the
// standard monitor, so their matrix firmware holds u-boot only.
const UnitSetup kUnits[] = {
    {{"--controller", "sama5d3", "--hardware-id", "0x18"}, 0x18, "vesta", 16, 0, {"u-boot"}},
    {{"--controller", "sama5d2-secure"}, 0x1A, "quill", 17, 0, {"u-boot"}},
    {{"--am62-hardware-id", "0x25", "--stats"}, 0x25, "quill_64", 23, 4096, {"root", "u-boot", "tiboot3"}},
};

const UnitSetup& setupOf(Unit unit)
{
    return kUnits[static_cast<int>(unit)];
}

struct PartitionKind {
    const char* slot;
    std::uint32_t type;  // 0: the unit's u-boot type
    std::uint32_t subtype;
    std::size_t size;
};

const PartitionKind kPartitions[] = {
    {"root", 0, 0, 400000},
    {"u-boot", 0, 2, 300000},
    {"tiboot3", 25, 4, 50000},  // the HS-FS build
};

// What the technician sees on standard output, in this order.
const std::string kHint = "Please use an USB A-B cable to connect the USB-B port of the device to an USB-A\n";
const std::string kDetected = "Supported device detected.\n\n";
const std::string kAsk = "Do you want to start the recovery procedure [y/n]? \n";
const std::string kBar = "\rWriting data        [";
const std::string kFull = "[100%]\n";
const std::string kPressEnter = "\n--- Press Enter ---\n";

const std::vector<std::string> kNoUnit = {kHint, kPressEnter};
const std::vector<std::string> kRomTookNoBootloader = {kPressEnter};
// The unit took its bootloader and is not where it was: where units are, not
// the cable and the button.
const std::vector<std::string> kNotBack = {
    "\"miramend --list\" shows at which USB port units are. Then restart this utility.\n\n", kPressEnter};
const std::vector<std::string> kBeforeBar = {kDetected, kAsk, kPressEnter};
const std::vector<std::string> kBarStops = {kDetected, kAsk, kBar, kPressEnter};
const std::vector<std::string> kCompleted = {kDetected, kAsk, kBar, kFull, kSuccessText, kPressEnter};

struct FaultRow {
    const char* name;
    Unit unit;
    std::vector<std::string> faultArgs;  // simulator options that make the fault
    bool completes;                      // the recovery still succeeds despite it
    std::vector<std::string> screen;     // standard output, in order
    std::vector<std::string> errors;     // every error line, in order; the last is the failing step's
    const char* changedSlot;             // the only slot that may change; "" for none
    int boundSeconds;                    // the whole run ends within this
    // Where the link goes down while the host is still sending, whichever
    // of its next writes or reads meets the loss first fails, as on a real
    // cable: the last error line may be one of these instead.
    std::vector<std::string> orLastErrors = {};
};

// Standard SAM-BA byte counts: the flash applet's upload and the erase are
// behind the host after 150000 bytes, the first write piece is under way.
const FaultRow kRows[] = {
    {"StandardMute", Unit::StandardSamBa, {"--mute"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Operation timeout"}, "", 30},
    {"StandardGarbage", Unit::StandardSamBa, {"--garbage"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Operation timeout"}, "", 30},
    {"StandardShortReply", Unit::StandardSamBa, {"--short-by", "1"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Operation timeout"}, "", 30},
    {"StandardMuteWhileWriting", Unit::StandardSamBa, {"--mute", "--fault-after", "150000"}, false, kBarStops,
     {"[ERR]:FlashApplet: Waiting for completion failed: Operation timeout"}, "u-boot", 60},
    // The applet's completion is polled without pause until its deadline:
    // each reply takes a millisecond, a USB frame of a real unit's port,
    // not a pty's few microseconds, so that the minute of polls does not
    // keep a core busy.
    {"StandardGarbageWhileWriting", Unit::StandardSamBa,
     {"--garbage", "--fault-after", "150000", "--reply-latency-us", "1000"}, false, kBarStops,
     {"[ERR]:Applet at 0x00300000 did not complete command 0x33 within 60000 ms",
      "[ERR]:FlashApplet: Waiting for completion failed: Operation timeout"},
     "u-boot", 240},
    {"StandardShortReplyWhileWriting", Unit::StandardSamBa, {"--short-by", "1", "--fault-after", "150000"}, false,
     kBarStops, {"[ERR]:FlashApplet: Waiting for completion failed: Operation timeout"}, "u-boot", 60},
    {"StandardReplyInPieces", Unit::StandardSamBa, {"--pieces", "3", "--piece-gap-ms", "60"}, true, kCompleted, {},
     "u-boot", 90},
    {"StandardLinkLostDuringAppletUpload", Unit::StandardSamBa, {"--drop-link-at", "upload:1"}, false, kBeforeBar,
     {"[ERR]:FlashApplet: Waiting for completion failed: Input/output error"}, "", 30,
     {"[ERR]:FlashApplet: Uploading failed: Input/output error",
      "[ERR]:FlashApplet: Sending mailbox failed: Input/output error",
      "[ERR]:FlashApplet: Execution failed: Input/output error"}},
    {"StandardLinkLostDuringErase", Unit::StandardSamBa, {"--drop-link-at", "erase:1"}, false, kBarStops,
     {"[ERR]:FlashApplet: Waiting for completion failed: Input/output error"}, "u-boot", 30},
    {"StandardLinkLostDuringWrite", Unit::StandardSamBa, {"--drop-link-at", "write:2"}, false, kBarStops,
     {"[ERR]:FlashApplet: Waiting for completion failed: Input/output error"}, "u-boot", 30},
    {"StandardEraseFails", Unit::StandardSamBa, {"--fail-erase", "1"}, false, kBarStops,
     {"[ERR]:FlashApplet: Erasing flash failed()"}, "u-boot", 30},
    {"StandardWriteFails", Unit::StandardSamBa, {"--fail-write", "2"}, false, kBarStops,
     {"[ERR]:FlashApplet: Writing flash failed()"}, "u-boot", 30},

    // Secure SAM-BA: the probe uploads five applets, the flash applet is
    // the sixth; after 150000 bytes the first write piece is under way.
    {"SecureMute", Unit::SecureSamBa, {"--mute"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Operation timeout"}, "", 30},
    {"SecureGarbage", Unit::SecureSamBa, {"--garbage"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Communication error"}, "", 30},
    {"SecureShortReply", Unit::SecureSamBa, {"--short-by", "1"}, false, kNoUnit,
     {"[ERR]:Failed to initialize SAM-BA link: Operation timeout"}, "", 30},
    {"SecureMuteWhileWriting", Unit::SecureSamBa, {"--mute", "--fault-after", "150000"}, false, kBarStops,
     {"[ERR]:FlashApplet: Sending buffer failed: Operation timeout"}, "u-boot", 30},
    {"SecureGarbageWhileWriting", Unit::SecureSamBa, {"--garbage", "--fault-after", "150000"}, false, kBarStops,
     {"[ERR]:FlashApplet: Sending buffer failed: Communication error"}, "u-boot", 30},
    {"SecureShortReplyWhileWriting", Unit::SecureSamBa, {"--short-by", "1", "--fault-after", "150000"}, false,
     kBarStops, {"[ERR]:FlashApplet: Sending buffer failed: Operation timeout"}, "u-boot", 30},
    {"SecureReplyInPieces", Unit::SecureSamBa, {"--pieces", "3", "--piece-gap-ms", "60"}, true, kCompleted, {},
     "u-boot", 90},
    {"SecureLinkLostDuringAppletUpload", Unit::SecureSamBa, {"--drop-link-at", "upload:6"}, false, kBeforeBar,
     {"[ERR]:FlashApplet: Uploading failed: Input/output error"}, "", 30},
    {"SecureLinkLostDuringErase", Unit::SecureSamBa, {"--drop-link-at", "erase:1"}, false, kBarStops,
     {"[ERR]:FlashApplet: Execution failed: Input/output error"}, "u-boot", 30},
    {"SecureLinkLostDuringWrite", Unit::SecureSamBa, {"--drop-link-at", "write:2"}, false, kBarStops,
     {"[ERR]:FlashApplet: Execution failed: Input/output error"}, "u-boot", 30},
    {"SecureEraseFails", Unit::SecureSamBa, {"--fail-erase", "1"}, false, kBarStops,
     {"[ERR]:FlashApplet: Erasing flash failed()"}, "u-boot", 30},
    {"SecureWriteFails", Unit::SecureSamBa, {"--fail-write", "2"}, false, kBarStops,
     {"[ERR]:FlashApplet: Writing flash failed()"}, "u-boot", 30},

    // AM62: the bootloader takes 4096-byte blocks; the root partition
    // (400000 bytes) is written first, its 50th block holds byte 200000.
    {"Am62DownloadStalls", Unit::Am62, {"--am62-stall", "1:50"}, false, kBarStops,
     {"[ERR]:DFU[root]: Download operation failed: LIBUSB_ERROR_PIPE"}, "root", 30},
    {"Am62StatusStalls", Unit::Am62, {"--am62-stall", "3:50"}, false, kBarStops,
     {"[ERR]:DFU[root]: Getting DFU status failed: LIBUSB_ERROR_PIPE"}, "root", 30},
    {"Am62ErrorInsidePartition", Unit::Am62, {"--am62-error-at", "root:200000"}, false, kBarStops,
     {"[ERR]:DFU[root]: Download failed"}, "root", 30},
    {"Am62StuckBusy", Unit::Am62, {"--am62-busy-at", "root:200000"}, false, kBarStops,
     {"[ERR]:DFU[root]: Download failed: still in state(4) = DfuDownloadBusy after 60.0 s"}, "root", 240},
    {"Am62SilentInsidePartition", Unit::Am62, {"--am62-silent-at", "root:200000"}, false, kBarStops,
     {"[ERR]:DFU[root]: Download operation failed: LIBUSB_ERROR_TIMEOUT"}, "root", 60},
    {"Am62VanishesInsidePartition", Unit::Am62, {"--am62-vanish-at", "root:200000"}, false, kBarStops,
     {"[ERR]:DFU[root]: Download operation failed: LIBUSB_ERROR_NO_DEVICE"}, "root", 30},
    {"Am62BootloaderNeverReturns", Unit::Am62, {"--am62-never-returns"}, false, kNotBack,
     {"[ERR]:The unit took its bootloader and did not come back at USB port 1-1 within 5 seconds"}, "", 60},
    // The unit was found and answers: a failed bootloader download is said
    // as such, without the advice on cable and button.
    {"Am62VanishesDuringBootloaderDownload", Unit::Am62,
     {"--am62-faults-on-rom", "--am62-vanish-at", "bootloader:100000"}, false, kRomTookNoBootloader,
     {"[ERR]:DFU[bootloader]: Download operation failed: LIBUSB_ERROR_NO_DEVICE",
      "[ERR]:Sending the bootloader to the boot ROM failed"},
     "", 10},
    {"Am62RomFailsABootloaderBlock", Unit::Am62, {"--am62-faults-on-rom", "--am62-error-at", "bootloader:100000"},
     false, kRomTookNoBootloader,
     {"[ERR]:DFU[bootloader]: Download failed", "[ERR]:Sending the bootloader to the boot ROM failed"}, "", 10},
};

void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<std::string> errorLines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("[ERR]:", 0) == 0)
            lines.push_back(line);
    return lines;
}

// Each text found in out after the one before it.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts)
{
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const std::size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << text << "\"\n---\n" << out;
        at = found + text.size();
    }
}

class FaultRun : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        void* preload = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_LOCAL);
        emulatedBus_ = preload != nullptr;
        if (preload != nullptr)
            dlclose(preload);
    }

    bool busMissing(Unit unit) const { return unit == Unit::Am62 && !emulatedBus_; }

    // The firmware file with the given partitions, in that order; staged
    // gets their bytes by slot.
    std::string firmware(Unit unit, const std::vector<std::string>& slots, std::map<std::string, ByteBuffer>& staged)
    {
        const UnitSetup& setup = setupOf(unit);
        FirmwareFileHeader header;
        header.platform = setup.platform;
        FirmwareWriter writer(header);
        std::uint32_t seed = 21;
        for (const std::string& slot : slots) {
            for (const PartitionKind& kind : kPartitions) {
                if (slot != kind.slot)
                    continue;
                staged[slot] = patternBytes(kind.size, seed++);
                const std::uint32_t type = slot == "u-boot" ? setup.ubootType : kind.type;
                writer.addPartition(type, kind.subtype, staged[slot]);
            }
        }
        return writeFile("fw.bin", writer.build());
    }

    // One recovery of the unit with the simulator options; the simulator
    // has ended when it returns, so the flash file is final.
    ProcessResult recover(Unit unit, const std::string& fw, const std::vector<std::string>& faultArgs,
                          int boundSeconds)
    {
        const UnitSetup& setup = setupOf(unit);
        std::vector<std::string> args = setup.simulatorArgs;
        args.insert(args.end(), faultArgs.begin(), faultArgs.end());
        if (unit == Unit::Am62)
            return runMiramendWithAm62(args, {fw}, "y\n\n", {}, boundSeconds);
        const std::string port = startAt91(args);
        EXPECT_FALSE(port.empty()) << simulatorLog();
        ProcessResult r = runMiramend({port, fw}, "y\n\n", {}, {}, boundSeconds);
        simulator_.reset();
        return r;
    }

    bool emulatedBus_ = false;
};

class FaultMatrix : public FaultRun, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultMatrix, EndsInTimeAndSparesTheFlashOutsideItsSlot)
{
    const FaultRow& row = GetParam();
    if (busMissing(row.unit)) {
        GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
    }
    const UnitSetup& setup = setupOf(row.unit);
    const std::vector<LayoutSlot> layout = boardLayout(setup.hardwareId);
    prepareFlash(32u << 20);
    std::map<std::string, ByteBuffer> staged;
    const std::string fw = firmware(row.unit, setup.slots, staged);

    const ProcessResult r = recover(row.unit, fw, row.faultArgs, row.boundSeconds);
    std::printf("[ FAULT    ] %-40s %7.1f s (bound %d s)\n", row.name, r.seconds, row.boundSeconds);
    ASSERT_FALSE(r.timedOut) << "still running after " << row.boundSeconds << " s\n" << r.out << r.err;
    EXPECT_EQ(r.exitStatus, row.completes ? 0 : 1) << r.out << r.err;
    expectInOrder(r.out, row.screen);
    // The advice on cable and button only where the screen has it.
    EXPECT_EQ(r.out.find(kHint) != std::string::npos,
              std::find(row.screen.begin(), row.screen.end(), kHint) != row.screen.end())
        << r.out;
    EXPECT_EQ(r.out.find("successful") != std::string::npos, row.completes) << r.out;
    std::vector<std::string> errors = errorLines(r.err);
    if (!errors.empty() &&
        std::find(row.orLastErrors.begin(), row.orLastErrors.end(), errors.back()) != row.orLastErrors.end())
        errors.back() = row.errors.back();
    EXPECT_EQ(errors, row.errors) << r.err;
    // However it failed, the host kept to the DFU protocol.
    EXPECT_EQ(r.err.find(", DFU protocol errors 0\n") != std::string::npos, row.unit == Unit::Am62) << r.err;

    if (row.completes)
        expectFlash(layout, staged, setup.sectorSize);
    else if (*row.changedSlot == '\0')
        expectFlashUntouched();
    else
        expectFlashUntouchedOutside(slotNamed(layout, row.changedSlot));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct RepeatCase {
    const char* name;
    Unit unit;
    std::vector<std::string> interruption;  // simulator options that break the first run off
    const char* errorLine;                  // the first run's last error line
    bool unitKeepsRunning;                  // no restart: the second run meets the unit as the first left it
    std::vector<std::string> secondRun;     // simulator options of the second run, after a restart
    int boundSeconds;                       // per run
};

// The unit's firmware with root in front: the break comes while writing it.
const RepeatCase kRepeats[] = {
    {"StandardSamBaLinkLost", Unit::StandardSamBa, {"--drop-link-at", "write:3"},
     "[ERR]:FlashApplet: Waiting for completion failed: Input/output error", false, {}, 240},
    {"SecureSamBaLinkLost", Unit::SecureSamBa, {"--drop-link-at", "write:3"},
     "[ERR]:FlashApplet: Execution failed: Input/output error", false, {}, 60},
    {"SecureSamBaWriteFailsUnitKeepsRunning", Unit::SecureSamBa, {"--fail-write", "3"},
     "[ERR]:FlashApplet: Writing flash failed()", true, {}, 60},
    {"Am62Vanishes", Unit::Am62, {"--am62-vanish-at", "root:200000"},
     "[ERR]:DFU[root]: Download operation failed: LIBUSB_ERROR_NO_DEVICE", false, {}, 60},
    // Plugged in again without the button: the bootloader still runs.
    {"Am62VanishesBootloaderStillRunning", Unit::Am62, {"--am62-vanish-at", "root:200000"},
     "[ERR]:DFU[root]: Download operation failed: LIBUSB_ERROR_NO_DEVICE", false, {"--am62-in-bootloader"}, 60},
    // The bootloader is left in dfuERROR.
    {"Am62ErrorUnitKeepsRunning", Unit::Am62, {"--am62-error-at", "root:200000"},
     "[ERR]:DFU[root]: Download failed", true, {}, 60},
};

void PrintTo(const RepeatCase& c, std::ostream* os)
{
    *os << c.name;
}

class RepeatedRecovery : public FaultRun, public ::testing::WithParamInterface<RepeatCase> {
protected:
    // The broken-off run and the one after it, on one unit that keeps
    // running between them.
    std::vector<ProcessResult> recoverTwiceOnOneUnit(Unit unit, const std::string& fw,
                                                     const std::vector<std::string>& faultArgs, int boundSeconds)
    {
        std::vector<std::string> args = setupOf(unit).simulatorArgs;
        args.insert(args.end(), faultArgs.begin(), faultArgs.end());
        if (unit == Unit::Am62) {
            Am62Series series = runMiramendSeriesWithAm62(args, {fw}, 2, "y\n\n", 2 * boundSeconds);
            EXPECT_FALSE(series.session.timedOut) << series.session.err;
            return series.runs;
        }
        const std::string port = startAt91(args);
        EXPECT_FALSE(port.empty()) << simulatorLog();
        std::vector<ProcessResult> runs;
        for (int run = 0; run < 2; ++run)
            runs.push_back(runMiramend({port, fw}, "y\n\n", {}, {}, boundSeconds));
        simulator_.reset();
        return runs;
    }
};

TEST_P(RepeatedRecovery, AfterABrokenOffRunLeavesWhatOneCleanRunLeaves)
{
    const RepeatCase& c = GetParam();
    if (busMissing(c.unit)) {
        GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
    }
    const std::uint32_t flashSize = 32u << 20;
    std::map<std::string, ByteBuffer> staged;
    std::vector<std::string> slots = setupOf(c.unit).slots;
    if (slots.front() != "root")
        slots.insert(slots.begin(), "root");
    const std::string fw = firmware(c.unit, slots, staged);

    prepareFlash(flashSize);
    const ProcessResult clean = recover(c.unit, fw, {}, c.boundSeconds);
    ASSERT_FALSE(clean.timedOut) << clean.out << clean.err;
    ASSERT_EQ(clean.exitStatus, 0) << clean.out << clean.err;
    const ByteBuffer cleanFlash = readFlash();
    ASSERT_TRUE(cleanFlash != original_) << "the clean run wrote nothing";

    prepareFlash(flashSize);
    ProcessResult broken;
    ProcessResult again;
    if (c.unitKeepsRunning) {
        const std::vector<ProcessResult> runs = recoverTwiceOnOneUnit(c.unit, fw, c.interruption, c.boundSeconds);
        ASSERT_EQ(runs.size(), 2u);
        broken = runs[0];
        again = runs[1];
    } else {
        broken = recover(c.unit, fw, c.interruption, c.boundSeconds);
        ASSERT_FALSE(broken.timedOut) << broken.out << broken.err;
        // Broken off in the middle: written in part, not in full.
        const ByteBuffer brokenFlash = readFlash();
        EXPECT_TRUE(brokenFlash != original_) << "the broken-off run wrote nothing";
        EXPECT_TRUE(brokenFlash != cleanFlash) << "the broken-off run wrote everything";
        again = recover(c.unit, fw, c.secondRun, c.boundSeconds);
    }
    std::printf("[ REPEAT   ] %-40s clean %.1f s, broken off %.1f s, repeated %.1f s\n", c.name, clean.seconds,
                broken.seconds, again.seconds);
    EXPECT_EQ(broken.exitStatus, 1) << broken.out << broken.err;
    EXPECT_EQ(broken.out.find("successful"), std::string::npos) << broken.out;
    const std::vector<std::string> brokenErrors = errorLines(broken.err);
    EXPECT_TRUE(!brokenErrors.empty() && brokenErrors.back() == c.errorLine) << broken.err;

    ASSERT_FALSE(again.timedOut) << again.out << again.err;
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(kSuccessText), std::string::npos) << again.out;
    const ByteBuffer repeatedFlash = readFlash();
    ASSERT_EQ(repeatedFlash.size(), cleanFlash.size());
    const std::size_t differs = firstDifference(repeatedFlash, cleanFlash);
    EXPECT_EQ(differs, repeatedFlash.size()) << "first difference from the clean run at offset 0x" << std::hex
                                             << differs;
}

INSTANTIATE_TEST_SUITE_P(Units, RepeatedRecovery, ::testing::ValuesIn(kRepeats),
                         [](const auto& info) { return std::string(info.param.name); });

// A run killed in the middle of writing (the window closed, the laptop's
// battery flat) leaves the unit's bootloader in the middle of a download,
// most likely between a block and its status, and the emulated bus with
// requests of a process that is gone. The next run on the same unit must
// recover it all the same.
TEST_F(FaultRun, ARunKilledInTheMiddleOfAWriteIsFollowedByOneThatRecovers)
{
    if (busMissing(Unit::Am62)) {
        GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
    }
    const UnitSetup& setup = setupOf(Unit::Am62);
    const std::vector<LayoutSlot> layout = boardLayout(setup.hardwareId);
    prepareFlash(32u << 20);
    std::map<std::string, ByteBuffer> staged;
    const std::string fw = firmware(Unit::Am62, setup.slots, staged);
    std::vector<std::string> args = setup.simulatorArgs;
    // 100 ms per block: root's 98 blocks take about 10 s, and the kill comes
    // half a second into them, nearly always while the unit holds a block.
    // (The emulated bus learns of a killed client only from its requests in
    // flight; one killed in the moment between two blocks keeps its claim
    // there, where the kernel would release it.)
    args.insert(args.end(), {"--am62-in-bootloader", "--am62-download-delay-ms", "100"});
    const Am62Series series =
        runMiramendSeriesWithAm62(args, {"-l", "debug", fw}, 2, "y\n\n", 120, "Writing to DFU interface root");
    ASSERT_FALSE(series.session.timedOut) << series.session.err;
    ASSERT_EQ(series.runs.size(), 2u);
    const ProcessResult& killed = series.runs[0];
    const ProcessResult& again = series.runs[1];
    std::printf("[ KILLED   ] killed after %.1f s, the next run took %.1f s\n", killed.seconds, again.seconds);
    EXPECT_EQ(killed.exitStatus, 128 + 9) << killed.err;
    EXPECT_EQ(killed.err.find("[ERR]"), std::string::npos) << killed.err;
    // The next run found the download the killed one left open and ended it.
    EXPECT_NE(again.err.find("[DBG]:DFU[INFO]: Aborting previous incomplete DFU transfer\n"), std::string::npos)
        << again.err;
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(kSuccessText), std::string::npos) << again.out;
    EXPECT_NE(series.session.err.find(", DFU protocol errors 0\n"), std::string::npos) << series.session.err;
    expectFlash(layout, staged, setup.sectorSize);
}

}  // namespace
