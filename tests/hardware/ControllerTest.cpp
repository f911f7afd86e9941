/*
 * Runs the hardware classes against a simulated board and judges them by the traffic they cause as
 * well as by their results. A typical test fills a unit configuration, connects a simulated unit,
 * lets a probe fill an empty holder, then compares the unit's recorded word accesses and applet
 * calls, or captured log lines, with literal expected values. The probes share a contract the
 * tests rely on: false means an error, true with an empty holder means the device was not
 * recognised, and true with a filled holder means it was. Log capture has to exist before the call
 * whose messages are checked. Later tests go past probing to clock set-up, RAM and flash transfers
 * and restart.
 */
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SamA5D3Hardware.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

namespace {

// Gives the tests a common starting point: 1 MiB of flash (1u << 20) and the chosen family and id.
// Callers change single fields afterwards, and must do so before building the SimulatedUnit from
// the result.
At91UnitConfig unitOf(At91ControllerKind kind, std::uint8_t id)
{
    At91UnitConfig config;
    config.kind = kind;
    config.hardwareId = id;
    config.flashSize = 1u << 20;
    // With this fuse already set, a standard SAMA5D2 probe takes the short path that leaves the
    // fuses alone. Tests of the burning path overwrite the field.
    config.fuses = SamA5D2Hardware::kFuseExternalMemoryBoot;
    return config;
}

using Probe = bool (*)(std::unique_ptr<Hardware>&, StandardSamBaLink&, std::uint32_t);

// The probes in discovery order; returns how many ran.
std::size_t probeStandard(StandardSamBaLink& link, std::unique_ptr<Hardware>& holder, bool& ok)
{
    const Probe probes[] = {&SamA5D3Hardware::probe, &Sam9G20Hardware::probe, &StandardSamA5D2Hardware::probe};
    std::size_t ran = 0;
    ok = true;
    for (Probe probe : probes) {
        ++ran;
        // False is a hard error and ends discovery, whereas true with an empty holder means "not
        // this family" and lets the next probe run. A SAMA5D2 unit therefore reaches a count of 3,
        // and a dead line stops at 1 with ok false.
        if (!probe(holder, link, 0)) {
            ok = false;
            break;
        }
        // A filled holder ends the scan, so callers have to pass in an empty one; otherwise the
        // loop would stop after the first probe whatever it found.
        if (holder)
            break;
    }
    return ran;
}

// Filters the recorded traffic down to reads of the three chip id registers, keeping their order.
// The result shows which families were asked and in what sequence, undisturbed by clock or pin
// accesses.
std::vector<std::uint32_t> chipIdReads(const At91Unit& unit)
{
    std::vector<std::uint32_t> reads;
    for (const At91Unit::WordAccess& access : unit.wordAccesses())
        if (!access.write && (access.address == SamA5D3Hardware::kChipIdRegister ||
                              access.address == Sam9G20Hardware::kChipIdRegister ||
                              access.address == StandardSamA5D2Hardware::kChipIdRegister))
            reads.push_back(access.address);
    return reads;
}

// Reduces each applet call to its role and command, in call order, so a test can compare the whole
// conversation at once. An extra, missing or swapped call then fails the comparison.
std::vector<std::pair<SimAppletRole, std::uint32_t>> appletSequence(const At91Unit& unit)
{
    std::vector<std::pair<SimAppletRole, std::uint32_t>> sequence;
    for (const At91Unit::AppletCall& call : unit.appletCalls())
        sequence.emplace_back(call.role, call.command);
    return sequence;
}

TEST(ControllerProbes, DiscoveryOrderFindsEachController)
{
    // Each row lists the reads that accumulate until the match. The SAM9G20 row, for instance,
    // expects the SAMA5D3 register to be tried first and its own second, which makes two probes.
    struct Case {
        At91ControllerKind kind;
        std::uint8_t id;
        std::size_t probesRun;
        std::vector<std::uint32_t> reads;
        const char* detected;
    } cases[] = {
        {At91ControllerKind::SamA5D3, 0x18, 1, {0xFFFFEE40}, "Detected SAMA5D3 device, version: 0x0"},
        {At91ControllerKind::Sam9G20, 0x10, 2, {0xFFFFEE40, 0xFFFFF240}, "Detected SAM9G20 device, version: 0x0"},
        {At91ControllerKind::SamA5D2, 0x1A, 3, {0xFFFFEE40, 0xFFFFF240, 0xFC069000},
         "Detected SAMA5D2 device, version: 0x0"},
    };
    for (const Case& c : cases) {
        SimulatedUnit sim(unitOf(c.kind, c.id));
        ASSERT_TRUE(sim.connect());
        LogCapture log;
        std::unique_ptr<Hardware> holder;
        bool ok = false;
        EXPECT_EQ(probeStandard(sim.standardLink(), holder, ok), c.probesRun);
        EXPECT_TRUE(ok);
        // This must be an ASSERT, because the lines below dereference the holder and a null one
        // would crash the test program instead of failing the test.
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->description().id, c.id);
        EXPECT_EQ(chipIdReads(sim.unit()), c.reads);
        EXPECT_TRUE(log.contains(c.detected)) << c.detected;
        FlashInfo info;
        EXPECT_TRUE(holder->flashInfo(info));
        EXPECT_EQ(info.flashSize, 1u << 20);
    }
}

TEST(ControllerProbes, ProbeOfAnotherFamilyReturnsTrueWithoutHardware)
{
    At91UnitConfig config = unitOf(At91ControllerKind::SamA5D3, 0x18);
    // A version other than zero proves that the logged number comes from the unit: it has to
    // appear as 0x2 in the detection message.
    config.chipVersion = 2;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    std::unique_ptr<Hardware> holder;
    EXPECT_TRUE(Sam9G20Hardware::probe(holder, sim.standardLink(), 0));
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 0));
    EXPECT_EQ(holder, nullptr);
    // One read per foreign probe shows that each asks just its own register before giving up. The
    // matching probe runs afterwards on the same link, so the two misses must leave the connection
    // usable.
    EXPECT_EQ(chipIdReads(sim.unit()), (std::vector<std::uint32_t>{0xFFFFF240, 0xFC069000}));
    EXPECT_TRUE(SamA5D3Hardware::probe(holder, sim.standardLink(), 0));
    EXPECT_NE(holder, nullptr);
    EXPECT_TRUE(log.contains("[INF]:Detected SAMA5D3 device, version: 0x2"));
}

TEST(ControllerProbes, ChipIdReadFailureStopsTheProbe)
{
    SimulatedUnit sim(unitOf(At91ControllerKind::SamA5D3, 0x18));
    ASSERT_TRUE(sim.connect());
    // Resetting the unit through its applet drops the line after a successful connect, so the
    // first chip id read fails. The capture starts later, which keeps the reset's own messages out
    // of the check.
    ResetApplet reset(sim.link(), *findAppletImage(AppletTarget::SamA5D3, AppletKind::Reset), 0, 0);
    ASSERT_TRUE(reset.resetDevice());  // the line is gone now
    LogCapture log;
    std::unique_ptr<Hardware> holder;
    bool ok = true;
    EXPECT_EQ(probeStandard(sim.standardLink(), holder, ok), 1u);
    // ok starts as true in this test and the helper sets it to true again, so false here can only
    // come from the probe that failed.
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains("[ERR]:Probing for SAMA5D3 hardware failed: "));
}

TEST(HardwareId, DecodedFromThePinsAsEachControllerReadsThem)
{
    {
        At91UnitConfig config = unitOf(At91ControllerKind::Sam9G20, 0);
        config.pinLevels = std::array<std::uint32_t, 3>{0xFF, 0, 0};  // PC0 to PC7 high
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        // Building the class directly, without a probe, tests the pin decoding alone. The ids
        // produced here need not belong to a known board: 0x02, used further down, is one that
        // probing refuses.
        Sam9G20Hardware hardware(sim.standardLink());
        std::uint8_t id = 0;
        ASSERT_EQ(hardware.readHardwareId(id), 0u);
        // Eight high pins give seven set bits, so the top bit of the id stays clear on this
        // controller.
        EXPECT_EQ(id, 0x7F);
    }
    {
        At91UnitConfig config = unitOf(At91ControllerKind::SamA5D3, 0);
        // A single high line, bit 10 of the first group, must end up as the top id bit, 0x80.
        config.pinLevels = std::array<std::uint32_t, 3>{1u << 10, 0, 0};
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        SamA5D3Hardware hardware(sim.standardLink());
        std::uint8_t id = 0;
        ASSERT_EQ(hardware.readHardwareId(id), 0u);
        EXPECT_EQ(id, 0x80);
    }
    // SAMA5D2: one pin at a time gives one id bit.
    struct Pin {
        std::size_t group;  // B, C, D
        unsigned line;
        std::uint8_t id;
    } pins[] = {{0, 7, 0x01}, {0, 6, 0x02}, {0, 9, 0x04}, {0, 8, 0x08},
                {1, 6, 0x10}, {0, 10, 0x20}, {1, 5, 0x40}, {2, 23, 0x80}};
    for (const Pin& pin : pins) {
        At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2, 0);
        std::array<std::uint32_t, 3> levels{0, 0, 0};
        levels[pin.group] = 1u << pin.line;
        config.pinLevels = levels;
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        StandardSamA5D2Hardware hardware(sim.standardLink());
        std::uint8_t id = 0;
        ASSERT_EQ(hardware.readHardwareId(id), 0u);
        EXPECT_EQ(id, pin.id) << "group " << pin.group << " line " << pin.line;
    }
}

TEST(HardwareId, UnknownIdIsRefused)
{
    // The chip itself is recognised in each round, but its board id is not. That counts as an
    // error rather than "not this family": ok turns false and the holder stays empty.
    for (At91ControllerKind kind : {At91ControllerKind::Sam9G20, At91ControllerKind::SamA5D3, At91ControllerKind::SamA5D2}) {
        SimulatedUnit sim(unitOf(kind, 0x02));
        ASSERT_TRUE(sim.connect());
        LogCapture log;
        std::unique_ptr<Hardware> holder;
        bool ok = true;
        probeStandard(sim.standardLink(), holder, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(holder, nullptr);
        EXPECT_TRUE(log.contains("[ERR]:Unknown hardware ID 0x02"));
    }
}

TEST(StandardSamA5D2, FuseAlreadySetIsLeftAlone)
{
    SimulatedUnit sim(unitOf(At91ControllerKind::SamA5D2, 0x1A));
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    std::unique_ptr<Hardware> holder;
    ASSERT_TRUE(StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 0));
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(log.contains("[DBG]:External memory boot fuse is enabled"));
    using R = SimAppletRole;
    // The boot configuration is read but never written, and the low-level applet is initialised
    // once.
    const std::vector<std::pair<R, std::uint32_t>> expected{
        {R::BootConfig, APPLET_CMD_INITIALIZE}, {R::BootConfig, APPLET_CMD_READ_BOOTCFG},
        {R::Lowlevel, APPLET_CMD_INITIALIZE}};
    EXPECT_EQ(appletSequence(sim.unit()), expected);
    EXPECT_EQ(holder->at91bootstrapVariant(), 18);
}

TEST(StandardSamA5D2, MissingFuseIsBurnedOnTheInternalOscillator)
{
    At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2, 0x1A);
    // This value lacks the external memory boot bit 0x40000 but has another bit set, which lets
    // the test see that burning keeps what was already there.
    config.fuses = 0x1000;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    std::unique_ptr<Hardware> holder;
    ASSERT_TRUE(StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 0));
    EXPECT_TRUE(log.contains("[INF]:External memory boot fuse is disabled; enabling ..."));
    using R = SimAppletRole;
    // Compared with the path where the fuse is set, the InternalRc applet runs before the write,
    // the boot configuration applet is initialised a second time after it, and the low-level
    // applet is initialised twice at the end. The order matters, since the whole list is compared.
    const std::vector<std::pair<R, std::uint32_t>> expected{
        {R::BootConfig, APPLET_CMD_INITIALIZE}, {R::BootConfig, APPLET_CMD_READ_BOOTCFG},
        {R::InternalRc, APPLET_CMD_INITIALIZE}, {R::BootConfig, APPLET_CMD_INITIALIZE},
        {R::BootConfig, APPLET_CMD_WRITE_BOOTCFG}, {R::Lowlevel, APPLET_CMD_INITIALIZE},
        {R::Lowlevel, APPLET_CMD_INITIALIZE}};
    EXPECT_EQ(appletSequence(sim.unit()), expected);
    for (const At91Unit::AppletCall& call : sim.unit().appletCalls())
        if (call.command == APPLET_CMD_WRITE_BOOTCFG) {
            // Index 5 selects the fuse word, and just the missing bit is sent. The unit then holds
            // 0x1000 | 0x40000 = 0x41000.
            EXPECT_EQ(call.arguments[0], 5u);
            EXPECT_EQ(call.arguments[1], 0x40000u);
        }
    EXPECT_EQ(sim.unit().fuses(), 0x41000u);
    // The hardware configuration register was cleared before.
    bool cleared = false;
    // Direction, address and value must all match within the same access; a read of the register
    // or a write of another value does not count.
    for (const At91Unit::WordAccess& access : sim.unit().wordAccesses())
        cleared = cleared || (access.write && access.address == 0xF8030058 && access.value == 0);
    EXPECT_TRUE(cleared);
}

TEST(StandardSamA5D2, ConsoleSelectorByBoard)
{
    struct Case {
        std::uint8_t id;
        std::uint32_t selector;
    } cases[] = {{0x18, 6}, {0x19, 6}, {0x1A, 0}};
    for (const Case& c : cases) {
        SimulatedUnit sim(unitOf(At91ControllerKind::SamA5D2, c.id));
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> holder;
        ASSERT_TRUE(StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 3));
        // Asking for flash information before looking at the calls means that applets initialised
        // by this request are checked along with those the probe started.
        FlashInfo info;
        ASSERT_TRUE(holder->flashInfo(info));
        for (const At91Unit::AppletCall& call : sim.unit().appletCalls()) {
            // Other commands carry different arguments in these positions, so only initialisation
            // calls are compared. The trace level 3 given to the probe must come back as the
            // second argument.
            if (call.command != APPLET_CMD_INITIALIZE)
                continue;
            EXPECT_EQ(call.arguments[1], 3u) << call.applet;  // trace level
            EXPECT_EQ(call.arguments[2], c.selector) << call.applet;
        }
    }
}

TEST(StandardSamA5D2, RamReadSetsUpDdrBySize)
{
    struct Case {
        std::uint8_t id;
        std::uint32_t ddrConfiguration;
    } cases[] = {{0x1A, 0x00D0035D}, {0x18, 0x00F00039}, {0x14, 0x00E00039}};
    for (const Case& c : cases) {
        SimulatedUnit sim(unitOf(At91ControllerKind::SamA5D2, c.id));
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> holder;
        ASSERT_TRUE(StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 0));
        MemoryArea area;
        area.target = MemoryTarget::Ram;
        area.size = 100;
        // The callback accepts whatever arrives, because the test is about the DDR set-up and not
        // the data. The search below covers the accesses since the unit was created, and needs one
        // write of the board's value to 0xF000C008.
        ASSERT_TRUE(holder->readRam(area, [](const std::uint8_t*, std::uint32_t) { return true; }));
        bool configured = false;
        for (const At91Unit::WordAccess& access : sim.unit().wordAccesses())
            configured = configured || (access.write && access.address == 0xF000C008 &&
                                        access.value == c.ddrConfiguration);
        EXPECT_TRUE(configured) << std::hex << int(c.id);
    }
}

// Keeps the version text the host sees apart from the ROM generation the unit really has, so that
// recognition can be tested independently. The variant is compared only for recognised rows.
struct SecureCase {
    const char* version;
    SecureRom unitRom;
    bool recognised;
    std::int32_t bootstrapVariant;
};

TEST(SecureSamA5D2, RomGenerationFromTheVersionText)
{
    // The text must begin with a lower-case v and include a minor number: "V1.6" and "v1" are
    // turned down. 1.5 selects the older ROM, while 1.6 and 2.0 select the newer one; trailing
    // text is ignored.
    const SecureCase cases[] = {
        {"v1.5 Mar 2 2016", SecureRom::Older, true, 19},
        {"v1.6", SecureRom::Newer, true, 20},
        {"v2.0 something", SecureRom::Newer, true, 20},
        {"V1.6", SecureRom::Newer, false, 0},
        {"", SecureRom::Newer, false, 0},
        {"v1", SecureRom::Newer, false, 0},
    };
    for (const SecureCase& c : cases) {
        At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2Secure, 0);
        config.secureRom = c.unitRom;
        SimulatedUnit sim(config, c.version);
        ASSERT_TRUE(sim.connect()) << c.version;
        LogCapture log;
        std::unique_ptr<Hardware> holder;
        // The probe returns true for unrecognised texts as well, so the holder is what tells the
        // two outcomes apart.
        EXPECT_TRUE(SecureSamA5D2Hardware::probe(holder, sim.secureLink(), 0)) << c.version;
        EXPECT_EQ(holder != nullptr, c.recognised) << c.version;
        if (holder) {
            EXPECT_EQ(holder->description().id, 0x1Au);
            EXPECT_EQ(holder->at91bootstrapVariant(), c.bootstrapVariant);
            EXPECT_TRUE(log.contains(c.unitRom == SecureRom::Newer ? "Assuming SAMA5D2 device with new ROM"
                                                                   : "Assuming SAMA5D2 device with old ROM"));
            EXPECT_TRUE(log.contains("[INF]:Hardware ID: 0x1a (read from alternate storage)"));
        } else {
            // An unknown version must be rejected before any applet is started on the unit.
            EXPECT_TRUE(sim.unit().appletCalls().empty());
        }
    }
}

TEST(SecureSamA5D2, WrongGenerationIsRefusedByTheRom)
{
    At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2Secure, 0);
    config.secureRom = SecureRom::Newer;
    // The text leads the host to choose the old-ROM applet while the unit has the new ROM, which
    // rejects it on authentication. Unlike an unrecognised text, this makes the probe return
    // false.
    SimulatedUnit sim(config, "v1.5");
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    std::unique_ptr<Hardware> holder;
    EXPECT_FALSE(SecureSamA5D2Hardware::probe(holder, sim.secureLink(), 0));
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(log.contains("Uploading applet failed: CMAC Authentication error"));
    EXPECT_TRUE(log.contains("[ERR]:BootConfigApplet: Uploading failed"));
}

TEST(SecureSamA5D2, HardwareIdFromTheBootConfigurationWord)
{
    struct Case {
        std::uint32_t fuses;
        std::uint32_t bscr;
        std::array<std::uint32_t, 4> backup;
        // Index 5 is the fuse word, 0 the BSCR and 1 to 4 the backup words. BSCR 7 gives 7 & 3 =
        // 3, hence index 4, which is backup[3]. The closing 5 is read after the id is known, so
        // the row without a mapping ends at 5, 0, 1.
        std::vector<std::uint32_t> indexesRead;
        std::uint8_t id;  // 0: no mapping
        std::int32_t bootstrapVariant;
    } cases[] = {
        // BSCR & 3 = 2 picks backup word 3 (index 3).
        {0x40000, 2, {0, 0, 0x200F3F, 0}, {5, 0, 3, 5}, 0x1C, 22},
        {0x40000, 0, {0x0000F000, 0, 0, 0}, {5, 0, 1, 5}, 0x1A, 20},  // masked to 0
        {0x40000, 7, {0, 0, 0, 0x210F3F}, {5, 0, 4, 5}, 0x1D, 20},
        // Fuse bit 22: the fuse word is the boot word.
        {0x400000 | 0x40000 | 0x220F3F, 1, {}, {5, 5}, 0x27, 20},
        {0x40000, 0, {0x123, 0, 0, 0}, {5, 0, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2Secure, 0);
        config.fuses = c.fuses;
        config.bscr = c.bscr;
        config.backupWords = c.backup;
        SimulatedUnit sim(config, "v1.6");
        ASSERT_TRUE(sim.connect());
        LogCapture log;
        std::unique_ptr<Hardware> holder;
        // The id doubles as the expected result: a zero id stands for a boot word without a
        // mapping, for which the probe must fail.
        EXPECT_EQ(SecureSamA5D2Hardware::probe(holder, sim.secureLink(), 0), c.id != 0);
        std::vector<std::uint32_t> indexes;
        for (const At91Unit::AppletCall& call : sim.unit().appletCalls())
            if (call.command == APPLET_CMD_READ_BOOTCFG)
                indexes.push_back(call.arguments[0]);
        EXPECT_EQ(indexes, c.indexesRead);
        if (c.id != 0) {
            ASSERT_NE(holder, nullptr);
            EXPECT_EQ(holder->description().id, c.id);
            EXPECT_EQ(holder->at91bootstrapVariant(), c.bootstrapVariant);
        } else {
            EXPECT_TRUE(log.contains("[ERR]:No hardware id mapping for BCW bits 0x00000123"));
        }
    }
}

TEST(SecureSamA5D2, FlashThroughTheSecureMonitor)
{
    At91UnitConfig config = unitOf(At91ControllerKind::SamA5D2Secure, 0);
    SimulatedUnit sim(config, "v1.6");
    ASSERT_TRUE(sim.connect());
    std::unique_ptr<Hardware> holder;
    ASSERT_TRUE(SecureSamA5D2Hardware::probe(holder, sim.secureLink(), 0));
    ASSERT_NE(holder, nullptr);

    // 70000 is not a multiple of a power-of-two block size such as 4096, so the transfer ends in a
    // partial block.
    ByteBuffer data(70000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    MemoryArea area;
    area.offset = 0x20000;
    // The erased range, 0x20000 to 0x40000, is larger than the data and has to be cleared first.
    // The size is then cut to 70000 so that the write covers just the bytes the callback can
    // supply.
    area.size = 0x20000;
    ASSERT_TRUE(holder->eraseFlash(area, nullptr));
    area.size = static_cast<std::uint32_t>(data.size());
    std::size_t offset = 0;
    ASSERT_TRUE(holder->writeFlash(area, [&](std::uint8_t* buffer, std::uint32_t& count) {
        // count arrives as the room in the buffer and leaves as the number of bytes supplied.
        // Limiting it to what remains keeps the last copy inside data, and offset carries the
        // position from one call to the next.
        count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - offset));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer);
        offset += count;
        return true;
    }));
    const ByteBuffer file = sim.flashFile();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x20000));
    EXPECT_TRUE(holder->restart());
    EXPECT_TRUE(sim.unit().linkDropped());
}

TEST(Sam9G20, SecondClockSetUpOnlyReadsThePll)
{
    At91UnitConfig config = unitOf(At91ControllerKind::Sam9G20, 0x10);
    // This is the value that clock set-up itself writes, as the next test shows. Finding it in
    // place, initClock must stop after one read and leave the running PLL untouched.
    config.pllA = 0x20C73F03;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    Sam9G20Hardware hardware(sim.standardLink());
    ASSERT_EQ(hardware.initClock(), 0u);
    const auto accesses = sim.unit().wordAccesses();
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_FALSE(accesses[0].write);
    EXPECT_EQ(accesses[0].address, 0xFFFFFC28u);
}

TEST(Sam9G20, ClockSetUpWritesPllAndWaitsForThePmc)
{
    SimulatedUnit sim(unitOf(At91ControllerKind::Sam9G20, 0x10));
    ASSERT_TRUE(sim.connect());
    Sam9G20Hardware hardware(sim.standardLink());
    // The registers are read back over the link afterwards, so the check is on the state the unit
    // ends in rather than on the individual writes.
    ASSERT_EQ(hardware.initClock(), 0u);
    std::uint32_t pll = 0;
    ASSERT_EQ(sim.standardLink().readWord(0xFFFFFC28, pll), 0u);
    EXPECT_EQ(pll, 0x20C73F03u);
    std::uint32_t master = 0;
    ASSERT_EQ(sim.standardLink().readWord(0xFFFFFC30, master), 0u);
    EXPECT_EQ(master, 0x1302u);
}

TEST(RegisterPolls, GiveUpAtTheirDeadline)
{
    At91UnitConfig config = unitOf(At91ControllerKind::SamA5D3, 0x18);
    config.pmcNeverReady = true;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    SamA5D3Hardware hardware(sim.standardLink());
    // The deadline has to be shortened before initClock, since the ready bit never appears in this
    // configuration and the poll runs until time is up. The same 50 ms must show in the error
    // text.
    hardware.registers().setPollDeadline(std::chrono::milliseconds(50));
    LogCapture log;
    EXPECT_EQ(hardware.initClock(), err::samba::kTimeout);
    EXPECT_TRUE(log.contains("[ERR]:Register 0xfffffc68 did not show bits 0x00000008 within 50 ms"));
}

TEST(RamReads, ComeInQuarterMebibytePieces)
{
    SimulatedUnit sim(unitOf(At91ControllerKind::Sam9G20, 0x10));
    ASSERT_TRUE(sim.connect());
    std::unique_ptr<Hardware> holder;
    ASSERT_TRUE(Sam9G20Hardware::probe(holder, sim.standardLink(), 0));
    ASSERT_NE(holder, nullptr);

    const std::uint32_t length = 600 * 1024;
    ByteBuffer pattern(length);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    // The pattern goes straight into the unit's memory by absolute address, while the area below
    // uses an offset from the RAM base 0x20000000. Both name the same bytes.
    sim.unit().writeBlock(0x20000000 + 0x1000, pattern.data(), pattern.size());

    MemoryArea area;
    area.target = MemoryTarget::Ram;
    area.offset = 0x1000;
    area.size = length;
    std::vector<std::uint32_t> counts;
    ByteBuffer got;
    ASSERT_TRUE(holder->readRam(area, [&](const std::uint8_t* data, std::uint32_t count) {
        counts.push_back(count);
        got.insert(got.end(), data, data + count);
        return true;
    }));
    // The callback is first called with a count of 0, so a consumer has to accept an empty piece.
    // Then 600 KiB splits into 256 + 256 + 88 KiB.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 0x40000, 0x40000, 88 * 1024}));
    EXPECT_EQ(got, pattern);

    LogCapture log;
    // The first offset past the end, with a length of 1, is the smallest request that leaves RAM.
    // It must be refused with a message giving offset and size in hex.
    area.offset = holder->ramSize();
    area.size = 1;
    EXPECT_FALSE(holder->readRam(area, [](const std::uint8_t*, std::uint32_t) { return true; }));
    EXPECT_TRUE(log.contains("[ERR]:Invalid RAM address range 0x08000000:0x00000001: End address is outside of RAM."));
}

// Both families are judged by the same effect: restart reports success and the unit has dropped
// its link. Each block builds its own unit, because the line is unusable after a reset.
TEST(Restart, ThroughResetControllerOrResetApplet)
{
    {
        SimulatedUnit sim(unitOf(At91ControllerKind::Sam9G20, 0x10));
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> holder;
        ASSERT_TRUE(Sam9G20Hardware::probe(holder, sim.standardLink(), 0));
        EXPECT_TRUE(holder->restart());
        EXPECT_TRUE(sim.unit().linkDropped());
    }
    {
        SimulatedUnit sim(unitOf(At91ControllerKind::SamA5D3, 0x18));
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> holder;
        ASSERT_TRUE(SamA5D3Hardware::probe(holder, sim.standardLink(), 0));
        EXPECT_TRUE(holder->restart());
        EXPECT_TRUE(sim.unit().linkDropped());
    }
}

}  // namespace
