// A service bench on one emulated machine: two AM62 units on the emulated USB
// bus (ports 1-1 and 1-2) and two SAM-BA units on USB serial ports (1-3, a
// standard SAMA5D3; 1-4, a secure SAMA5D2), each with its own flash file,
// recovered by processes that each choose their unit by its USB port path.
#include "tests/e2e/E2eFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint32_t kFlashSize = 32u << 20;
constexpr std::uint32_t kAm62SectorSize = 4096;
constexpr std::uint8_t kAm62Board = 0x25;
constexpr std::uint8_t kVestaBoard = 0x18;
constexpr std::uint8_t kQuillBoard = 0x1A;

constexpr const char* kUsbInUse =
    "Failed to open DFU device at USB port 1-1: it is in use by another program (a second miramend, dfu-util)\n";
constexpr const char* kTtyInUse =
    "Failed to initialize SAM-BA link: /dev/ttyACM0 is in use by another program (ModemManager, a terminal "
    "program, a second miramend)\n";

// One unit of the bench: where it hangs, its flash file and the firmware
// the test gives it.
struct BenchUnit {
    std::string portPath;
    std::string flashFile;
    std::vector<LayoutSlot> layout;
    std::uint32_t sectorSize = 0;  // DFU units erase as they write
    std::map<std::string, ByteBuffer> staged;
    std::string firmware;
    ByteBuffer original;
};

// What one recovery leaves in a flash: every staged slot holds its bytes and
// 0xFF to its end (or, with a sector size, to the end of its last sector
// written); every other byte is as it was.
ByteBuffer recoveredFlash(const BenchUnit& unit)
{
    ByteBuffer flash = unit.original;
    for (const auto& [name, bytes] : unit.staged) {
        const LayoutSlot& slot = slotNamed(unit.layout, name);
        std::uint32_t end = slot.size;
        if (unit.sectorSize != 0)
            end = std::min<std::uint32_t>(slot.size, (static_cast<std::uint32_t>(bytes.size()) + unit.sectorSize - 1) /
                                                         unit.sectorSize * unit.sectorSize);
        std::fill(flash.begin() + slot.offset, flash.begin() + slot.offset + end, 0xFF);
        std::copy(bytes.begin(), bytes.end(), flash.begin() + slot.offset);
    }
    return flash;
}

std::string shellWord(const std::string& word)
{
    return "'" + word + "'";
}

class ServiceBench : public E2eTest {
protected:
    void SetUp() override
    {
        if (!emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
        E2eTest::SetUp();
    }

    BenchUnit am62Unit(const std::string& name, const std::string& portPath, std::uint32_t seed)
    {
        BenchUnit unit;
        unit.portPath = portPath;
        unit.layout = boardLayout(kAm62Board);
        unit.sectorSize = kAm62SectorSize;
        unit.staged = {{"root", patternBytes(300000, seed)},
                       {"u-boot", patternBytes(90001, seed + 1)},
                       {"tiboot3", patternBytes(50000, seed + 2)}};
        FirmwareFileHeader header;
        header.platform = "quill_64";
        FirmwareWriter writer(header);
        writer.addPartition(0, 0, unit.staged["root"]);
        writer.addPartition(23, 2, unit.staged["u-boot"]);
        writer.addPartition(25, 4, unit.staged["tiboot3"]);  // the HS-FS build
        unit.firmware = writeFile(name + "-fw.bin", writer.build());
        placeFlash(unit, name, seed);
        return unit;
    }

    BenchUnit vestaUnit(const std::string& portPath)
    {
        BenchUnit unit;
        unit.portPath = portPath;
        unit.layout = boardLayout(kVestaBoard);
        unit.firmware = writeFile("vesta-fw.bin", vestaWriter(unit.staged, 300000).build());
        placeFlash(unit, "vesta", 31);
        return unit;
    }

    BenchUnit secureQuillUnit(const std::string& portPath)
    {
        BenchUnit unit;
        unit.portPath = portPath;
        unit.layout = boardLayout(kQuillBoard);
        unit.staged = {{"root", patternBytes(300000, 41)},
                       {"u-boot", patternBytes(70000, 42)},
                       {"at91bootstrap", patternBytes(12345, 43)}};
        FirmwareFileHeader header;
        header.platform = "quill";
        FirmwareWriter writer(header);
        writer.addPartition(0, 0, unit.staged["root"]);
        writer.addPartition(17, 2, unit.staged["u-boot"]);
        writer.addPartition(20, 4, unit.staged["at91bootstrap"]);  // the new secure ROM's build
        unit.firmware = writeFile("quill-fw.bin", writer.build());
        placeFlash(unit, "quill", 51);
        return unit;
    }

    void placeFlash(BenchUnit& unit, const std::string& name, std::uint32_t seed)
    {
        unit.original = patternBytes(kFlashSize, seed);
        unit.flashFile = writeFile(name + "-flash.bin", unit.original);
    }

    // The session's options for its first AM62 unit (whose flash file is
    // the fixture's) and the further ones on the bus.
    std::vector<std::string> am62Args(const BenchUnit& first, const std::vector<BenchUnit>& more,
                                      const std::vector<std::string>& extra = {})
    {
        flashFile_ = first.flashFile;
        std::vector<std::string> args = {"--am62-port", first.portPath.substr(2), "--am62-boot-delay-ms", "100"};
        for (const BenchUnit& unit : more)
            args.insert(args.end(), {"--am62-unit", unit.portPath.substr(2) + ":" + unit.flashFile});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    static std::vector<std::string> samBaArgs(const BenchUnit& unit, const std::string& tty,
                                              const std::vector<std::string>& personality)
    {
        std::vector<std::string> args = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "at91"};
        args.insert(args.end(), personality.begin(), personality.end());
        args.insert(args.end(), {"--flash-file", unit.flashFile, "--usb-tty", tty, "--usb-port", unit.portPath, "--"});
        return args;
    }

    // umockdev's preload library names a process's uevent socket after the
    // number of its file descriptor, so processes that open the same
    // descriptors (as every miramend does) take each other's socket and
    // only the last one learns that a device came back. On a real machine
    // each has its own. This wrapper takes ten more low descriptors in each
    // run than in the run before it, so that their sockets' numbers differ.
    std::string miramendWrapper()
    {
        const std::string slots = path("fd-slots");
        const std::string text = "#!/bin/bash\n"
                                 "i=0\n"
                                 "until mkdir " + shellWord(slots) + "/$i 2>/dev/null; do i=$((i + 1)); done\n"
                                 "for ((k = 0; k < 10 * i; k++)); do eval \"exec $((3 + k))</dev/null\"; done\n"
                                 "exec " + shellWord(buildPath("app/miramend")) + " \"$@\"\n";
        std::filesystem::create_directories(slots);
        const std::string file = writeFile("miramend-wrapper.sh", ByteBuffer(text.begin(), text.end()));
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

    // Shell lines that wait until the file (NAME.out or NAME.err of a run)
    // holds the text, for at most two minutes.
    std::string waitLine(const std::string& file, const std::string& text)
    {
        return "end=$(($(date +%s) + 120))\n"
               "until grep -q " + shellWord(text) + " " + shellWord(path(file)) +
               " || [ $(date +%s) -ge $end ]; do sleep 0.02; done\n";
    }

    // A shell line that runs miramend in the background as NAME: its output
    // in NAME.out and NAME.err, its exit status in NAME.status.
    std::string runLine(const std::string& name, const std::vector<std::string>& args)
    {
        if (wrapper_.empty())
            wrapper_ = miramendWrapper();
        std::string line = "( " + shellWord(wrapper_);
        for (const std::string& arg : args) {
            // Appended in two steps: GCC 12 at -O3 takes " " + word for an
            // overlapping copy (-Wrestrict).
            line += ' ';
            line += shellWord(arg);
        }
        const std::string stem = path(name);
        line += " </dev/null >" + shellWord(stem + ".out") + " 2>" + shellWord(stem + ".err") + "; echo $? >" +
                shellWord(stem + ".status") + " ) &\n";
        return line;
    }

    // Runs the script inside the emulated machine: the AM62 units of
    // am62Args, then the SAM-BA simulators of samBa, each joining it.
    ProcessResult runBench(const std::vector<std::string>& am62, const std::vector<std::vector<std::string>>& samBa,
                           const std::string& script)
    {
        writeFile("bench.sh", ByteBuffer(script.begin(), script.end()));
        std::vector<std::string> command;
        for (const std::vector<std::string>& unit : samBa)
            command.insert(command.end(), unit.begin(), unit.end());
        command.insert(command.end(), {"/bin/sh", path("bench.sh")});
        return runInAm62Session(am62, command, "", {}, 600);
    }

    struct RunOutcome {
        int status = -1;
        std::string out;
        std::string err;
    };
    RunOutcome outcome(const std::string& name) const
    {
        RunOutcome result;
        std::istringstream status(fileText(path(name + ".status")));
        if (!(status >> result.status))
            result.status = -1;
        result.out = fileText(path(name + ".out"));
        result.err = fileText(path(name + ".err"));
        return result;
    }

    void expectRecovered(const BenchUnit& unit, const std::string& label) const
    {
        const ByteBuffer flash = fileBytes(unit.flashFile);
        ASSERT_EQ(flash.size(), unit.original.size()) << label;
        const ByteBuffer expected = recoveredFlash(unit);
        const std::size_t differs = firstDifference(flash, expected);
        EXPECT_EQ(differs, flash.size()) << label << ": the flash differs at offset 0x" << std::hex << differs;
    }

    std::string wrapper_;
};

// "Found DFU device ... dev:NNN": the device address of the last one a run
// took (after a bootloader download: the bootloader's).
unsigned lastDeviceAddress(const std::string& log)
{
    const std::string marker = "/dev:";
    const std::size_t at = log.rfind(marker);
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(log.substr(at + marker.size(), 3)));
}

TEST_F(ServiceBench, FourUnitsAtOnceEachChosenByItsPort)
{
    const BenchUnit am62a = am62Unit("am62a", "1-1", 11);
    const BenchUnit am62b = am62Unit("am62b", "1-2", 21);
    const BenchUnit vesta = vestaUnit("1-3");
    const BenchUnit quill = secureQuillUnit("1-4");
    const std::vector<const BenchUnit*> units = {&am62a, &am62b, &vesta, &quill};
    const char* names[] = {"am62a", "am62b", "vesta", "quill"};

    std::string script;
    for (std::size_t i = 0; i < units.size(); ++i) {
        script += runLine(names[i], {"--yes", "--usb-port", units[i]->portPath, "--log-file",
                                     path(std::string(names[i]) + ".log"), units[i]->firmware});
    }
    script += "wait\n";
    const ProcessResult session =
        runBench(am62Args(am62a, {am62b}),
                 {samBaArgs(vesta, "ttyACM0", {"--controller", "sama5d3", "--hardware-id", "0x18"}),
                  samBaArgs(quill, "ttyACM1", {"--controller", "sama5d2-secure", "--secure-rom", "new"})},
                 script);
    ASSERT_FALSE(session.timedOut) << session.err;

    for (std::size_t i = 0; i < units.size(); ++i) {
        const RunOutcome run = outcome(names[i]);
        EXPECT_EQ(run.status, 0) << names[i] << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(kSuccessText), std::string::npos) << names[i] << "\n" << run.out;
        // Answered by --yes, shown as asked; no final prompt.
        EXPECT_NE(run.out.find("Do you want to start the recovery procedure [y/n]? y\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Press Enter"), std::string::npos) << run.out;
        // Standard output is a file: the bar as one line per tenth, each once.
        EXPECT_NE(run.out.find("Writing data        [#####                                             ] [ 10%]\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("Writing data        [##################################################] [100%]\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << names[i];
        expectRecovered(*units[i], names[i]);
    }
}

TEST_F(ServiceBench, EachAm62StaysWithItsUnitWhenTheyComeBackInTheOppositeOrder)
{
    // The unit at 1-1 is sent its bootloader first but takes three seconds to
    // start it; the unit at 1-2, whose run starts once the first unit has
    // taken its bootloader, a tenth of a second. Starting the second run on
    // the first one's log line, not after a fixed pause, leaves the whole
    // three seconds to the second run however busy the machine is.
    const BenchUnit slow = am62Unit("slow", "1-1", 61);
    BenchUnit quick = am62Unit("quick", "1-2", 71);
    std::vector<std::string> am62 = am62Args(slow, {}, {"--am62-boot-delay-ms", "3000"});
    am62.insert(am62.end(), {"--am62-unit", "2:" + quick.flashFile + ":100"});

    std::string script = runLine("slow", {"--yes", "--usb-port", "1-1", "-l", "info", slow.firmware});
    script += waitLine("slow.err", "Looking for DFU interfaces");
    script += runLine("quick", {"--yes", "--usb-port", "1-2", "-l", "info", quick.firmware});
    script += "wait\n";
    const ProcessResult session = runBench(am62, {}, script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const RunOutcome slowRun = outcome("slow");
    const RunOutcome quickRun = outcome("quick");
    EXPECT_EQ(slowRun.status, 0) << slowRun.out << slowRun.err;
    EXPECT_EQ(quickRun.status, 0) << quickRun.out << quickRun.err;
    // Both came back with new addresses, the quick one first.
    const unsigned slowAddress = lastDeviceAddress(slowRun.err);
    const unsigned quickAddress = lastDeviceAddress(quickRun.err);
    EXPECT_GT(slowAddress, 3u) << slowRun.err;
    EXPECT_GT(quickAddress, 3u) << quickRun.err;
    EXPECT_LT(quickAddress, slowAddress) << "the units did not come back in the opposite order";
    // Each unit holds its own run's firmware.
    expectRecovered(slow, "slow");
    expectRecovered(quick, "quick");
}

struct SameUnitCase {
    const char* name;
    bool am62;
    const char* inUseLine;
};

class SameUnit : public ServiceBench, public ::testing::WithParamInterface<SameUnitCase> {};

TEST_P(SameUnit, SecondProcessIsToldTheUnitIsInUseAndTheFirstCompletes)
{
    const BenchUnit am62 = am62Unit("am62", "1-1", 81);
    const BenchUnit vesta = vestaUnit("1-3");
    const BenchUnit& unit = GetParam().am62 ? am62 : vesta;

    // The second run starts once the first has its unit; the first one's
    // writing (with the flash timing model on the AM62) outlasts its start.
    std::string script = runLine("first", {"--yes", "--usb-port", unit.portPath, unit.firmware});
    script += waitLine("first.out", "Supported device detected");
    script += runLine("second", {"--yes", "--usb-port", unit.portPath, unit.firmware});
    script += "wait\n";
    const ProcessResult session =
        runBench(am62Args(am62, {}, {"--am62-flash-timing"}),
                 {samBaArgs(vesta, "ttyACM0", {"--controller", "sama5d3", "--hardware-id", "0x18"})},
                 script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const RunOutcome first = outcome("first");
    const RunOutcome second = outcome("second");
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find(std::string("[ERR]:") + GetParam().inUseLine), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("Supported device detected."), std::string::npos) << second.out;
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find(kSuccessText), std::string::npos) << first.out;
    expectRecovered(unit, GetParam().name);
}

const SameUnitCase kSameUnitCases[] = {
    {"Am62", true, kUsbInUse},
    {"SamBa", false, kTtyInUse},
};

INSTANTIATE_TEST_SUITE_P(Units, SameUnit, ::testing::ValuesIn(kSameUnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceBench, ListShowsEachUnitsPortAndWithoutUsbPortTwoUnitsStillStopTheRun)
{
    const BenchUnit am62a = am62Unit("am62a", "1-1", 11);
    const BenchUnit am62b = am62Unit("am62b", "1-2", 21);
    const BenchUnit vesta = vestaUnit("1-3");

    std::string script = runLine("list", {"--list"});
    script += "wait\n" + runLine("json", {"--list", "--json"});
    script += "wait\n" + runLine("json-one", {"--list", "--json", "--usb-port", "1-2"});
    script += "wait\n" + runLine("auto", {am62a.firmware});
    script += "wait\n" + runLine("nobody", {"--yes", "--usb-port", "1-7", am62a.firmware});
    script += "wait\n";
    const ProcessResult session =
        runBench(am62Args(am62a, {am62b}),
                 {samBaArgs(vesta, "ttyACM0", {"--controller", "sama5d3", "--hardware-id", "0x18"})}, script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const RunOutcome list = outcome("list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "SAM-BA  1-3        /dev/ttyACM0           03eb:6124\n"
              "DFU     1-1        USB bus 001 device 002 0451:6165  boot ROM\n"
              "DFU     1-2        USB bus 001 device 003 0451:6165  boot ROM\n");

    const RunOutcome json = outcome("json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"kind\":\"SAM-BA\",\"port_path\":\"1-3\",\"device\":\"/dev/ttyACM0\",\"vendor_id\":\"03eb\","
              "\"product_id\":\"6124\",\"stage\":\"boot ROM\"}\n"
              "{\"kind\":\"DFU\",\"port_path\":\"1-1\",\"device\":\"/dev/bus/usb/001/002\",\"vendor_id\":\"0451\","
              "\"product_id\":\"6165\",\"stage\":\"boot ROM\"}\n"
              "{\"kind\":\"DFU\",\"port_path\":\"1-2\",\"device\":\"/dev/bus/usb/001/003\",\"vendor_id\":\"0451\","
              "\"product_id\":\"6165\",\"stage\":\"boot ROM\"}\n");
    const RunOutcome one = outcome("json-one");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out,
              "{\"kind\":\"DFU\",\"port_path\":\"1-2\",\"device\":\"/dev/bus/usb/001/003\",\"vendor_id\":\"0451\","
              "\"product_id\":\"6165\",\"stage\":\"boot ROM\"}\n");

    // Without --usb-port nothing changes: three units stop the run.
    const RunOutcome automatic = outcome("auto");
    EXPECT_EQ(automatic.status, 1) << automatic.out << automatic.err;
    EXPECT_NE(automatic.err.find("[ERR]:Multiple connected devices found\n"), std::string::npos) << automatic.err;
    // A port without a unit: the usual line and hint.
    const RunOutcome nobody = outcome("nobody");
    EXPECT_EQ(nobody.status, 1) << nobody.out << nobody.err;
    EXPECT_NE(nobody.err.find("[ERR]:No connected devices found\n"), std::string::npos) << nobody.err;
    EXPECT_NE(nobody.out.find("Then restart this utility.\n"), std::string::npos) << nobody.out;
    BenchUnit untouched = am62a;
    untouched.staged.clear();
    expectRecovered(untouched, "am62a");
}

TEST_F(ServiceBench, ScriptRecoversEveryListedUnitAndSumsUp)
{
    const BenchUnit first = am62Unit("first", "1-1", 91);
    BenchUnit second = am62Unit("second", "1-2", 91);
    second.firmware = first.firmware;  // one firmware file for the bench

    const std::string logs = path("logs");
    const std::string script = "MIRAMEND=" + shellWord(miramendWrapper()) + " " +
                               shellWord(std::string(MIRAMEND_TEST_SOURCE_DIR) + "/scripts/service-bench.sh") + " -o " +
                               shellWord(logs) + " " + shellWord(first.firmware) + " -- --verify >" +
                               shellWord(path("summary.out")) + " 2>&1; echo $? >" + shellWord(path("summary.status")) +
                               "\n";
    const ProcessResult session = runBench(am62Args(first, {second}), {}, script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const std::string summary = fileText(path("summary.out"));
    EXPECT_EQ(fileText(path("summary.status")), "0\n") << summary;
    EXPECT_NE(summary.find("PORT PATH    UNIT                           STATUS          TIME\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("1-1          DFU /dev/bus/usb/001/002       completed "), std::string::npos) << summary;
    EXPECT_NE(summary.find("1-2          DFU /dev/bus/usb/001/003       completed "), std::string::npos) << summary;
    for (const char* port : {"1-1", "1-2"}) {
        const std::string stem = logs + "/unit-" + port;
        const std::string out = fileText(stem + ".out");
        EXPECT_NE(out.find(kSuccessText), std::string::npos) << port;
        // The options after "--" reach every run; its bars go one line per tenth.
        EXPECT_NE(out.find("Verifying data      [##################################################] [100%]\n"),
                  std::string::npos)
            << out;
        // The log file is the run's own: its command line names its port.
        EXPECT_NE(fileText(stem + ".log").find(std::string("--usb-port ") + port), std::string::npos) << port;
    }
    expectRecovered(first, "first");
    expectRecovered(second, "second");
}

// Port paths that begin alike name different ports: --usb-port 1-3 takes
// the unit at 1-3, never the one behind a hub at 1-3.1 or the one at 1-30.
TEST_F(ServiceBench, UsbPortTakesOnlyTheUnitAtExactlyThatPath)
{
    const BenchUnit idle = am62Unit("am62", "1-1", 111);
    std::vector<BenchUnit> samBa = {vestaUnit("1-3"), vestaUnit("1-3.1"), vestaUnit("1-30")};
    std::vector<std::vector<std::string>> simulators;
    for (std::size_t i = 0; i < samBa.size(); ++i) {
        placeFlash(samBa[i], "vesta-" + samBa[i].portPath, 121 + static_cast<std::uint32_t>(i));
        simulators.push_back(samBaArgs(samBa[i], "ttyACM" + std::to_string(i),
                                       {"--controller", "sama5d3", "--hardware-id", "0x18"}));
    }
    std::string script = runLine("list", {"--list", "--json", "--usb-port", "1-3"});
    script += "wait\n" + runLine("erase", {"--yes", "--erase-config", "--usb-port", "1-3"});
    script += "wait\n";
    const ProcessResult session = runBench(am62Args(idle, {}), simulators, script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const RunOutcome list = outcome("list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "{\"kind\":\"SAM-BA\",\"port_path\":\"1-3\",\"device\":\"/dev/ttyACM0\",\"vendor_id\":\"03eb\","
                        "\"product_id\":\"6124\",\"stage\":\"boot ROM\"}\n");
    const RunOutcome erase = outcome("erase");
    EXPECT_EQ(erase.status, 0) << erase.out << erase.err;
    EXPECT_NE(erase.out.find(kSuccessText), std::string::npos) << erase.out;
    BenchUnit erased = samBa[0];
    erased.staged = {{"flashdisk", {}}};
    expectRecovered(erased, "1-3");
    for (std::size_t i = 1; i < samBa.size(); ++i) {
        BenchUnit untouched = samBa[i];
        untouched.staged.clear();
        expectRecovered(untouched, untouched.portPath);
    }
}

TEST_F(ServiceBench, YesAnswersTheEraseWarningToo)
{
    BenchUnit unit = am62Unit("am62", "1-1", 101);
    const std::string script = runLine("erase", {"--yes", "--erase-config", "--usb-port", "1-1"}) + "wait\n";
    const ProcessResult session = runBench(am62Args(unit, {}), {}, script);
    ASSERT_FALSE(session.timedOut) << session.err;

    const RunOutcome erase = outcome("erase");
    EXPECT_EQ(erase.status, 0) << erase.out << erase.err;
    EXPECT_NE(erase.out.find("Do you really want to erase all user data [y/n]? y\n"), std::string::npos) << erase.out;
    EXPECT_NE(erase.out.find("Erasing config data [##################################################] [100%]\n"),
              std::string::npos)
        << erase.out;
    EXPECT_NE(erase.out.find(kSuccessText), std::string::npos) << erase.out;
    EXPECT_EQ(erase.out.find("Press Enter"), std::string::npos) << erase.out;
    // The config slot is erased whole; nothing else changed.
    unit.staged = {{"flashdisk", {}}};
    unit.sectorSize = 0;
    expectRecovered(unit, "erase");
}

}  // namespace
