// Whole runs of the miramend program against the unit simulator: a
// temporary folder, a flash file with a known pattern, firmware files made
// with the firmware writer, and the checks of the flash afterwards.
#pragma once

#include "base/Types.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunProcess.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LayoutSlot {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// The slots of a board's layout text, read independently of the program.
std::vector<LayoutSlot> boardLayout(std::uint8_t hardwareId);
const LayoutSlot& slotNamed(const std::vector<LayoutSlot>& layout, const std::string& name);

ByteBuffer patternBytes(std::size_t size, std::uint32_t seed);

// Comparisons of flash images, here where the optimiser works on them: the
// test programs go without it in the sanitizer build, and a byte loop over
// 32 MiB in a test's own code takes seconds there. The offset of the first
// byte in which a and b differ, or the smaller size when none does.
std::size_t firstDifference(const ByteBuffer& a, const ByteBuffer& b);
// Whether each of the size bytes at data is value.
bool allBytesAre(const std::uint8_t* data, std::size_t size, std::uint8_t value);

// The number after key in the last of the simulator's "stats:" lines (its
// --stats option) that has it; none when no line has it.
std::optional<unsigned long long> simulatorStatistic(const std::string& log, const std::string& key);

// Whether umockdev's preload library is there to emulate a machine's USB
// devices; tests that need one skip without it.
bool emulatedMachineAvailable();

// Runs one after the other in one session of a simulated unit.
struct Am62Series {
    ProcessResult session;  // the simulator's own lines; timedOut for the whole series
    std::vector<ProcessResult> runs;
};

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A flash file of size bytes filled with a pattern; kept as the
    // reference of what must stay unchanged.
    void prepareFlash(std::uint32_t size);
    ByteBuffer readFlash() const;

    std::string writeFile(const std::string& name, const ByteBuffer& bytes) const;

    // Firmware for the SAMA5D3 board 0x18 (platform "vesta"): a root of
    // rootSize bytes and a u-boot, which staged receives as the flash must
    // hold them afterwards. variant changes one byte of the root in the
    // file only.
    static FirmwareWriter vestaWriter(std::map<std::string, ByteBuffer>& staged, std::size_t rootSize,
                                      std::uint8_t variant = 0);

    // Starts the simulator's AT91 unit with the flash file; returns the
    // serial device path it prints.
    std::string startAt91(const std::vector<std::string>& args);
    // Runs miramend with the arguments, typing input at its prompts; after
    // timeoutSeconds it is killed and the result says so. It may send this
    // build's stand-in device programs to the simulated unit
    // (MIRAMEND_ALLOW_STAND_IN_IMAGES=1) unless env or unsetEnv say otherwise.
    ProcessResult runMiramend(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::string>& env = {},
                              const std::vector<std::string>& unsetEnv = {}, int timeoutSeconds = 300);
    // Runs miramend inside the simulator's emulated USB bus with an AM62
    // unit whose flash is the flash file; env goes to the simulator, which
    // passes it on to miramend. Without MIRAMEND_ALLOW_STAND_IN_IMAGES in
    // env the simulator starts without it and sets it for miramend itself.
    ProcessResult runMiramendWithAm62(const std::vector<std::string>& unitArgs, const std::vector<std::string>& args,
                                      const std::string& input, const std::map<std::string, std::string>& env = {},
                                      int timeoutSeconds = 300);
    // Runs miramend that many times in one session of the AM62 unit, which
    // keeps the state each run leaves it in; every run gets the same input.
    // With killFirstAfter the first run is killed (SIGKILL) half a second
    // after its standard error shows that text.
    Am62Series runMiramendSeriesWithAm62(const std::vector<std::string>& unitArgs, const std::vector<std::string>& args,
                                         int runs, const std::string& input, int timeoutSeconds,
                                         const std::string& killFirstAfter = "");

    // Every slot in staged holds exactly its bytes and 0xFF to its end (or,
    // with sectorSize, to the end of the last sector written, the rest as it
    // was: DFU units erase as they write); every other slot of the layout is
    // as prepareFlash left it.
    void expectFlash(const std::vector<LayoutSlot>& layout, const std::map<std::string, ByteBuffer>& staged,
                     std::uint32_t sectorSize = 0) const;
    void expectFlashUntouched() const;
    // Every byte outside the slot is as prepareFlash left it.
    void expectFlashUntouchedOutside(const LayoutSlot& slot) const;

    std::string simulatorLog() const;

    ProcessResult runInAm62Session(const std::vector<std::string>& unitArgs, const std::vector<std::string>& command,
                                   const std::string& input, const std::map<std::string, std::string>& env,
                                   int timeoutSeconds);

    std::string dir_;
    std::string flashFile_;
    ByteBuffer original_;
    std::unique_ptr<BackgroundProcess> simulator_;
};

inline constexpr const char* kSuccessText =
    "\nThe recovery procedure was successful. Push the \"Reset\" or \"Recovery\" pin-hole\n"
    "button on the device for less than a second to restart the device.\n\n"
    "ATTENTION: An additional regular firmware (e.g. via Web GUI or USB stick) is\n"
    "           needed if the last regular firmware update had a different version!\n\n";
