// The simulated RAM controllers hold the host to the datasheets'
// initialisation sequences: a host that leaves out one auto-refresh, one
// command or one mode-register load does not bring the external RAM up (on
// the SAM9G20 its flash applet, which runs from SDRAM, then does not run),
// while today's host brings every controller up. The mistakes are planted
// between the monitor and the unit: the one access to external RAM that
// would have issued the command never arrives, exactly as if the host had
// not made it.
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SamA5D3Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

constexpr std::uint32_t kRamBase = 0x20000000;
constexpr std::uint32_t kRamEnd = 0x30000000;

// Forwards everything to the unit but the nth write access to external RAM
// made while the controller's mode register holds the given command.
class PlantedMistakeBus : public MemoryBus {
public:
    PlantedMistakeBus(At91Unit& unit, std::uint32_t modeRegister, std::uint32_t command, std::uint32_t nth)
        : unit_(unit), modeRegister_(modeRegister), command_(command), nth_(nth)
    {
    }

    void readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length) override
    {
        unit_.readBlock(address, data, length);
    }
    void writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length) override
    {
        unit_.writeBlock(address, data, length);
    }
    void go(std::uint32_t address) override { unit_.go(address); }
    std::uint32_t readWord(std::uint32_t address) override { return unit_.readWord(address); }
    void writeWord(std::uint32_t address, std::uint32_t value) override
    {
        if (address == modeRegister_)
            mode_ = value & 0x7;
        if (address >= kRamBase && address < kRamEnd && mode_ == command_ && ++seen_ == nth_) {
            dropped_ = true;
            return;
        }
        unit_.writeWord(address, value);
    }

    bool dropped() const { return dropped_; }

private:
    At91Unit& unit_;
    std::uint32_t modeRegister_;
    std::uint32_t command_;
    std::uint32_t nth_;
    std::uint32_t mode_ = 0;
    std::uint32_t seen_ = 0;
    bool dropped_ = false;
};

enum Mode : std::uint32_t { kNormal = 0, kNop = 1, kPrecharge = 2, kLoadMode = 3, kRefresh = 4, kExtended = 5,
                            kCalibrate = 6 };

struct Case {
    const char* what;
    At91ControllerKind kind;
    std::uint8_t hardwareId;  // selects the RAM (SAMA5D2: 0x18 DDR2, 0x1A DDR3)
    std::uint32_t mode;       // the command whose access goes missing
    std::uint32_t nth;        // 0: nothing missing (today's host)
    const char* why;          // what the simulated controller says, when it stays down
};

constexpr std::uint32_t kPatternOffset = 0x00100000;

bool bringUp(SimulatedUnit& sim, const Case& c, std::unique_ptr<Hardware>& hardware, ByteBuffer& ram)
{
    MemoryArea area;
    area.target = MemoryTarget::Ram;
    area.offset = kPatternOffset;
    area.size = 64;
    const auto sink = [&ram](const std::uint8_t* data, std::uint32_t count) {
        ram.insert(ram.end(), data, data + count);
        return true;
    };
    switch (c.kind) {
    case At91ControllerKind::Sam9G20: {
        // The SDRAM is set up by the probe; the flash applet then runs from it.
        if (!Sam9G20Hardware::probe(hardware, sim.standardLink(), 0) || hardware == nullptr)
            return false;
        FlashInfo info;
        return hardware->flashInfo(info) && hardware->readRam(area, sink);
    }
    case At91ControllerKind::SamA5D3:
        return SamA5D3Hardware::probe(hardware, sim.standardLink(), 0) && hardware != nullptr &&
               hardware->readRam(area, sink);
    case At91ControllerKind::SamA5D2:
        return StandardSamA5D2Hardware::probe(hardware, sim.standardLink(), 0) && hardware != nullptr &&
               hardware->readRam(area, sink);
    case At91ControllerKind::SamA5D2Secure:
        break;
    }
    return false;
}

TEST(ExternalRamBringUp, OnlyTheDatasheetSequenceBringsTheMemoryUp)
{
    using K = At91ControllerKind;
    const Case cases[] = {
        {"SAM9G20 SDRAMC, today's host", K::Sam9G20, 0x10, kNormal, 0, ""},
        {"SAM9G20 SDRAMC, seven auto-refreshes", K::Sam9G20, 0x10, kRefresh, 8,
         "load mode register where auto-refresh was due"},
        {"SAM9G20 SDRAMC, no precharge", K::Sam9G20, 0x10, kPrecharge, 1, "auto-refresh where precharge all was due"},
        {"SAM9G20 SDRAMC, no mode register load", K::Sam9G20, 0x10, kLoadMode, 1,
         "normal mode where load mode register was due"},

        {"SAMA5D3 MPDDRC DDR2, today's host", K::SamA5D3, 0x18, kNormal, 0, ""},
        {"SAMA5D3 MPDDRC DDR2, one auto-refresh", K::SamA5D3, 0x18, kRefresh, 2,
         "load mode register where auto-refresh was due"},
        {"SAMA5D3 MPDDRC DDR2, no precharge before the refreshes", K::SamA5D3, 0x18, kPrecharge, 2,
         "auto-refresh where precharge all was due"},
        {"SAMA5D3 MPDDRC DDR2, no EMRS2", K::SamA5D3, 0x18, kExtended, 1,
         "extended load mode register to bank 3 where bank 2 was due"},
        {"SAMA5D3 MPDDRC DDR2, no mode register load with DLL reset", K::SamA5D3, 0x18, kLoadMode, 1,
         "precharge all where load mode register was due"},

        {"SAMA5D2 MPDDRC DDR2, today's host", K::SamA5D2, 0x18, kNormal, 0, ""},
        {"SAMA5D2 MPDDRC DDR2, one auto-refresh", K::SamA5D2, 0x18, kRefresh, 1,
         "load mode register where auto-refresh was due"},
        {"SAMA5D2 MPDDRC DDR2, no first precharge", K::SamA5D2, 0x18, kPrecharge, 1,
         "extended load mode register where precharge all was due"},
        {"SAMA5D2 MPDDRC DDR2, no mode register load without DLL reset", K::SamA5D2, 0x18, kLoadMode, 2,
         "extended load mode register where load mode register was due"},
        {"SAMA5D2 MPDDRC DDR2, no EMRS1 with OCD default", K::SamA5D2, 0x18, kExtended, 4,
         "extended load mode register with configuration 0x00f00039"},
        {"SAMA5D2 MPDDRC DDR3, today's host", K::SamA5D2, 0x1A, kNormal, 0, ""},
        {"SAMA5D2 MPDDRC DDR3, one NOP", K::SamA5D2, 0x1A, kNop, 2,
         "extended load mode register where NOP was due"},
        {"SAMA5D2 MPDDRC DDR3, no ZQ calibration", K::SamA5D2, 0x1A, kCalibrate, 1,
         "normal mode where calibration was due"},
        {"SAMA5D2 MPDDRC DDR3, no EMRS3", K::SamA5D2, 0x1A, kExtended, 2,
         "extended load mode register to bank 1 where bank 3 was due"},
    };
    const ByteBuffer pattern = [] {
        ByteBuffer bytes(64);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(0x30 + i);
        return bytes;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        At91UnitConfig config;
        config.kind = c.kind;
        config.hardwareId = c.hardwareId;
        config.flashSize = 1u << 20;
        config.fuses = 0x40000;  // external memory boot already enabled
        // What the memory held before: a RAM read sees it only through a
        // controller that is up.
        for (std::uint32_t i = 0; i < pattern.size(); i += 4)
            config.presetWords.emplace_back(kRamBase + kPatternOffset + i,
                                            pattern[i] | pattern[i + 1] << 8 | pattern[i + 2] << 16 |
                                                static_cast<std::uint32_t>(pattern[i + 3]) << 24);
        const std::uint32_t modeRegister = c.kind == At91ControllerKind::SamA5D2 ? 0xF000C000 : 0xFFFFEA00;
        PlantedMistakeBus* planted = nullptr;
        SimulatedUnit sim(config, "", [&](At91Unit& unit) {
            auto bus = std::make_unique<PlantedMistakeBus>(unit, modeRegister, c.mode, c.nth);
            planted = bus.get();
            return bus;
        });
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> hardware;
        ByteBuffer ram;
        LogCapture log;
        const bool up = bringUp(sim, c, hardware, ram);
        if (c.nth == 0) {
            EXPECT_TRUE(up);
            EXPECT_TRUE(sim.unit().externalRamUp()) << sim.unit().externalRamState();
            EXPECT_EQ(ram, pattern);
            continue;
        }
        ASSERT_TRUE(planted->dropped()) << "the planted mistake did not meet its access";
        EXPECT_FALSE(sim.unit().externalRamUp());
        EXPECT_NE(sim.unit().externalRamState().find(c.why), std::string::npos) << sim.unit().externalRamState();
        // The SAM9G20's applet cannot run from SDRAM that is not up; the
        // others read garbage where the memory's contents should be.
        if (c.kind == At91ControllerKind::Sam9G20) {
            EXPECT_FALSE(up);
            EXPECT_TRUE(log.contains("jump to unknown code at 0x20000000")) << log.text();
            EXPECT_TRUE(log.contains("FlashApplet: Waiting for completion failed")) << log.text();
        } else {
            EXPECT_NE(ram, pattern);
        }
    }
}

}  // namespace
