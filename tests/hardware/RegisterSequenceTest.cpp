// Every clock, RAM and pin set-up of every controller, register access by
// register access, against the sequences as the controllers' documentation
// gives them (the values below are written out by hand, on purpose not taken
// from the code). The simulated PMC needs a second look after every change,
// so each poll shows as a read without the bit followed by one with it.
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SamA5D3Hardware.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Access {
    char op;  // 'W' write, 'R' read (value read), 'P' poll until all bits of value are set
    std::uint32_t address;
    std::uint32_t value;
};
using Sequence = std::vector<Access>;

Sequence operator+(Sequence a, const Sequence& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Access W(std::uint32_t address, std::uint32_t value)
{
    return {'W', address, value};
}
Access R(std::uint32_t address, std::uint32_t value)
{
    return {'R', address, value};
}
Access P(std::uint32_t address, std::uint32_t bits)
{
    return {'P', address, bits};
}

std::string text(const Access& a)
{
    char line[64];
    std::snprintf(line, sizeof(line), "%c 0x%08X 0x%08X", a.op, a.address, a.value);
    return line;
}

// The unit's word accesses as the expected sequence reads them: a run of
// reads that ends once the polled bits show, after at least one read without
// them, is one poll. Reads of the applets' mailboxes (completion polls, and
// the secure monitor's own look at them) are not part of any register
// sequence.
bool inMailbox(std::uint32_t address)
{
    for (std::uint32_t load : {0x00220000u, 0x00300000u, 0x20000000u})
        if (address >= load + 4 && address < load + 4 + 128)
            return true;
    return false;
}

std::vector<std::string> observed(const At91Unit& unit, const Sequence& expected)
{
    std::vector<At91Unit::WordAccess> accesses;
    for (const At91Unit::WordAccess& access : unit.wordAccesses())
        if (access.write || !inMailbox(access.address))
            accesses.push_back(access);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size() && at < accesses.size(); ++i) {
        const Access& want = expected[i];
        if (want.op == 'P') {
            std::size_t end = at;
            while (end < accesses.size() && !accesses[end].write && accesses[end].address == want.address &&
                   (accesses[end].value & want.value) != want.value)
                ++end;
            const bool shows = end < accesses.size() && !accesses[end].write &&
                               accesses[end].address == want.address &&
                               (accesses[end].value & want.value) == want.value;
            if (shows && end > at) {
                lines.push_back(text(want));
                at = end + 1;
                continue;
            }
        }
        const At91Unit::WordAccess& got = accesses[at++];
        lines.push_back(text({got.write ? 'W' : 'R', got.address, got.value}));
    }
    for (; at < accesses.size(); ++at)
        lines.push_back(text({accesses[at].write ? 'W' : 'R', accesses[at].address, accesses[at].value}));
    return lines;
}

std::vector<std::string> texts(const Sequence& sequence)
{
    std::vector<std::string> lines;
    for (const Access& a : sequence)
        lines.push_back(text(a));
    return lines;
}

// DDR controller command: the mode, then an access to RAM at the offset.
Sequence cmd(std::uint32_t modeRegister, std::uint32_t mode, std::uint32_t offset)
{
    return {W(modeRegister, mode), W(0x20000000 + offset, 0)};
}

// Master clock register at power-on in these tests: every bit that the
// sequences set, clear or replace has a visible starting value.
constexpr std::uint32_t kMasterClockAtStart = 0x000011FE;

const Sequence kSam9G20ChipId{R(0xFFFFF240, 0x019905A0)};
const Sequence kSam9G20HardwareId{W(0xFFFFF800, 0x00000020), W(0xFFFFF860, 0x00000004), W(0xFFFFFC10, 0x00000010),
                                  R(0xFFFFF83C, 0x00000020)};  // board 0x10: line 5 high
const Sequence kSam9G20Clock{
    R(0xFFFFFC28, 0),
    W(0xFFFFFC20, 0x0000FF02), P(0xFFFFFC68, 0x1),
    R(0xFFFFFC30, 0x11FE), W(0xFFFFFC30, 0x11FD), P(0xFFFFFC68, 0x8),
    W(0xFFFFFC28, 0x20C73F03), P(0xFFFFFC68, 0x2),
    W(0xFFFFFC80, 0),
    R(0xFFFFFC30, 0x11FD), W(0xFFFFFC30, 0x11E1), P(0xFFFFFC68, 0x8),
    R(0xFFFFFC30, 0x11E1), W(0xFFFFFC30, 0x13E1), P(0xFFFFFC68, 0x8),
    R(0xFFFFFC30, 0x13E1), W(0xFFFFFC30, 0x13E2), P(0xFFFFFC68, 0x8),
};
const Sequence kSam9G20ResetController{W(0xFFFFFD08, 0xA5000D01)};
const Sequence kSam9G20ExternalBus{R(0xFFFFEF1C, 0x00000100), W(0xFFFFEF1C, 0x00010102), W(0xFFFFF804, 0xFFFF0000),
                                   W(0xFFFFF870, 0xFFFF0000)};
const Sequence kSam9G20Sdram{
    W(0xFFFFEA08, 0x96338379), W(0xFFFFEA24, 0),
    W(0xFFFFEA00, 1), W(0x20000000, 0),
    W(0xFFFFEA00, 2), W(0x20000000, 0),
    W(0xFFFFEA00, 4), W(0x20000004, 0), W(0x20000008, 1), W(0x2000000C, 2), W(0x20000010, 3), W(0x20000014, 4),
    W(0x20000018, 5), W(0x2000001C, 6), W(0x20000020, 7),
    W(0xFFFFEA00, 3), W(0x20000024, 0x12345678),
    W(0xFFFFEA04, 0x150),
    W(0xFFFFEA00, 0), W(0x20000028, 0x23456789),
};

const Sequence kSamA5D3ChipId{R(0xFFFFEE40, 0x8A5C07C0)};
const Sequence kSamA5D3HardwareId{W(0xFFFFFC10, 0x00000400), W(0xFFFFFA00, 0x0000ACE8),
                                  R(0xFFFFFA3C, 0x0000A000)};  // board 0x18: lines 13 and 15 high
const Sequence kSamA5D3Clock{
    R(0xFFFFFC28, 0),
    R(0xFFFFFC30, 0x11FE), W(0xFFFFFC30, 0x11FD), P(0xFFFFFC68, 0x8),
    W(0xFFFFFC28, 0x20AC3F01), P(0xFFFFFC68, 0x2),
    W(0xFFFFFC80, 0x00000300),
    R(0xFFFFFC30, 0x11FD), W(0xFFFFFC30, 0x118D), P(0xFFFFFC68, 0x8),
    R(0xFFFFFC30, 0x118D), W(0xFFFFFC30, 0x028D), P(0xFFFFFC68, 0x8),
    R(0xFFFFFC30, 0x028D), W(0xFFFFFC30, 0x028E), P(0xFFFFFC68, 0x8),
};
const Sequence kSamA5D3Ddr2 =
    Sequence{W(0xFFFFFC00, 0x00000004), W(0xFFFFFD00, 0x00020000),
             W(0xFFFFEA20, 0x00000006), W(0xFFFFEA08, 0x00E20039), W(0xFFFFEA0C, 0x21228226),
             W(0xFFFFEA10, 0x02C8100E), W(0xFFFFEA14, 0x00061282)} +
    cmd(0xFFFFEA00, 1, 0) + cmd(0xFFFFEA00, 1, 0) + cmd(0xFFFFEA00, 2, 0) + cmd(0xFFFFEA00, 5, 0x2000) +
    cmd(0xFFFFEA00, 5, 0x3000) + cmd(0xFFFFEA00, 5, 0x1000) +
    Sequence{R(0xFFFFEA08, 0x00E20039), W(0xFFFFEA08, 0x00E200B9)} +
    cmd(0xFFFFEA00, 3, 0) + cmd(0xFFFFEA00, 2, 0) + cmd(0xFFFFEA00, 4, 0) + cmd(0xFFFFEA00, 4, 0) +
    Sequence{R(0xFFFFEA08, 0x00E200B9), W(0xFFFFEA08, 0x00E20039)} + cmd(0xFFFFEA00, 3, 0) +
    Sequence{R(0xFFFFEA08, 0x00E20039), W(0xFFFFEA08, 0x00E27039)} + cmd(0xFFFFEA00, 5, 0x1000) +
    Sequence{R(0xFFFFEA08, 0x00E27039), W(0xFFFFEA08, 0x00E20039)} + cmd(0xFFFFEA00, 5, 0x1000) +
    cmd(0xFFFFEA00, 0, 0) + Sequence{W(0x20000000, 0), W(0xFFFFEA04, 0x00000407)};

const Sequence kSamA5D2ChipId{R(0xFC069000, 0x8A5C08C0)};
const Sequence kSamA5D2HardwareId{
    W(0xF0014010, 0x00040000), W(0xFC038040, 0x000007F0), W(0xFC038044, 0x00000200), W(0xFC038080, 0x00000060),
    W(0xFC038084, 0x00000200), W(0xFC0380C0, 0x00800000), W(0xFC0380C4, 0x00000200),
    // Board 0x1A: id bits 1, 3 and 4 are B line 6, B line 8 and C line 6.
    R(0xFC038048, 0x00000140), R(0xFC038088, 0x00000040), R(0xFC0380C8, 0),
};
const Sequence kSamA5D2Configuration{W(0xF8030058, 0)};
const Sequence kSamA5D2Matrix{
    W(0xF001820C, 0x000F0F0F), W(0xF001824C, 0x0000FFFF), W(0xF001828C, 0x0000000F),
    W(0xF0018210, 0x000F0F0F), W(0xF0018250, 0x0000FFFF), W(0xF0018290, 0x0000000F),
    W(0xF0018214, 0x000F0F0F), W(0xF0018254, 0x0000FFFF), W(0xF0018294, 0x0000000F),
    W(0xF0018218, 0x000F0F0F), W(0xF0018258, 0x0000FFFF), W(0xF0018298, 0x0000000F),
    W(0xF001821C, 0x000F0F0F), W(0xF001825C, 0x0000FFFF), W(0xF001829C, 0x0000000F),
    W(0xF0018220, 0x000F0F0F), W(0xF0018260, 0x0000FFFF), W(0xF00182A0, 0x0000000F),
    W(0xF0018224, 0x000F0F0F), W(0xF0018264, 0x0000FFFF), W(0xF00182A4, 0x0000000F),
};

Sequence samA5D2Ddr2(std::uint32_t configuration)
{
    const std::uint32_t dllReset = configuration | 0x80;
    const std::uint32_t ocd = configuration | 0x7000;
    return Sequence{W(0xF0014000, 0x00000004), W(0xF0014010, 0x00002000), W(0xF000C034, 0x00006414),
                    W(0xF000C05C, 0x00000001), W(0xF000C020, 0x00000016), W(0xF000C008, configuration),
                    W(0xF000C00C, 0x2223A337), W(0xF000C010, 0x02C81716), W(0xF000C014, 0x00082382)} +
           cmd(0xF000C000, 1, 0) + cmd(0xF000C000, 1, 0) + cmd(0xF000C000, 2, 0) + cmd(0xF000C000, 5, 0x1000) +
           cmd(0xF000C000, 5, 0x1800) + cmd(0xF000C000, 5, 0x800) +
           Sequence{R(0xF000C008, configuration), W(0xF000C008, dllReset)} + cmd(0xF000C000, 3, 0) +
           cmd(0xF000C000, 2, 0) + cmd(0xF000C000, 4, 0) + cmd(0xF000C000, 4, 0) +
           Sequence{R(0xF000C008, dllReset), W(0xF000C008, configuration)} + cmd(0xF000C000, 3, 0) +
           Sequence{R(0xF000C008, configuration), W(0xF000C008, ocd)} + cmd(0xF000C000, 5, 0x800) +
           Sequence{R(0xF000C008, ocd), W(0xF000C008, configuration)} + cmd(0xF000C000, 5, 0x800) +
           cmd(0xF000C000, 0, 0) + Sequence{W(0x20000000, 0), W(0xF000C004, 0x00000509)};
}

const Sequence kSamA5D2Ddr3 =
    Sequence{W(0xF0014000, 0x00000004), W(0xF0014010, 0x00002000), W(0xF000C034, 0x00006414),
             W(0xF000C05C, 0x00000002), W(0xF000C020, 0x00000014), W(0xF000C008, 0x00D0035D),
             W(0xF000C00C, 0x44439436), W(0xF000C010, 0x03001D1B), W(0xF000C014, 0x00074000)} +
    cmd(0xF000C000, 1, 0) + cmd(0xF000C000, 1, 0) + cmd(0xF000C000, 5, 0x1000) + cmd(0xF000C000, 5, 0x1800) +
    cmd(0xF000C000, 5, 0x800) + cmd(0xF000C000, 3, 0) + cmd(0xF000C000, 6, 0) + cmd(0xF000C000, 0, 0) +
    Sequence{W(0x20000000, 0), W(0xF000C004, 0x00000509)};

struct AppletStep {
    SimAppletRole role;
    std::uint32_t command;
    std::uint32_t firstArgument;  // INITIALIZE: 0; boot config commands: the index
    bool operator==(const AppletStep&) const = default;
};

enum class Run { Probe, ReadRamAfterProbe, RestartAfterProbe };

struct Case {
    const char* what;
    At91ControllerKind kind;
    std::uint8_t id;
    std::function<void(At91UnitConfig&)> tweak;
    Run run;
    Sequence expected;
    std::vector<AppletStep> applets;  // during the run
};

bool probe(SimulatedUnit& sim, At91ControllerKind kind, std::unique_ptr<Hardware>& holder)
{
    switch (kind) {
    case At91ControllerKind::Sam9G20:
        return Sam9G20Hardware::probe(holder, sim.standardLink(), 0);
    case At91ControllerKind::SamA5D3:
        return SamA5D3Hardware::probe(holder, sim.standardLink(), 0);
    case At91ControllerKind::SamA5D2:
        return StandardSamA5D2Hardware::probe(holder, sim.standardLink(), 0);
    case At91ControllerKind::SamA5D2Secure:
        return SecureSamA5D2Hardware::probe(holder, sim.secureLink(), 0);
    }
    return false;
}

TEST(RegisterSequences, EveryControllerSetsUpItsRegistersAsDocumented)
{
    using K = At91ControllerKind;
    using A = SimAppletRole;
    constexpr std::uint32_t kInit = 0x00, kReadBootConfig = 0x34;
    const auto none = [](At91UnitConfig&) {};
    const Case cases[] = {
        {"SAM9G20 probe", K::Sam9G20, 0x10, none, Run::Probe,
         kSam9G20ChipId + kSam9G20HardwareId + kSam9G20Clock + kSam9G20ResetController + kSam9G20ExternalBus +
             kSam9G20Sdram,
         {}},
        {"SAM9G20 probe, clock already set", K::Sam9G20, 0x10, [](At91UnitConfig& c) { c.pllA = 0x20C73F03; },
         Run::Probe,
         kSam9G20ChipId + kSam9G20HardwareId + Sequence{R(0xFFFFFC28, 0x20C73F03)} + kSam9G20ResetController +
             kSam9G20ExternalBus + kSam9G20Sdram,
         {}},
        {"SAM9G20 RAM read", K::Sam9G20, 0x10, none, Run::ReadRamAfterProbe, kSam9G20Sdram, {}},
        {"SAM9G20 restart", K::Sam9G20, 0x10, none, Run::RestartAfterProbe, {W(0xFFFFFD00, 0xA5000001)}, {}},
        {"SAMA5D3 probe", K::SamA5D3, 0x18, none, Run::Probe, kSamA5D3ChipId + kSamA5D3HardwareId + kSamA5D3Clock, {}},
        {"SAMA5D3 probe, clock already set", K::SamA5D3, 0x18, [](At91UnitConfig& c) { c.pllA = 0x20AC3F01; },
         Run::Probe, kSamA5D3ChipId + kSamA5D3HardwareId + Sequence{R(0xFFFFFC28, 0x20AC3F01)}, {}},
        {"SAMA5D3 RAM read", K::SamA5D3, 0x18, none, Run::ReadRamAfterProbe, kSamA5D3Ddr2, {}},
        {"SAMA5D2 probe", K::SamA5D2, 0x1A, none, Run::Probe,
         kSamA5D2ChipId + kSamA5D2HardwareId + kSamA5D2Configuration,
         {{A::BootConfig, kInit, 0}, {A::BootConfig, kReadBootConfig, 5}, {A::Lowlevel, kInit, 0}}},
        {"SAMA5D2 RAM read, 256 MiB DDR3", K::SamA5D2, 0x1A, none, Run::ReadRamAfterProbe,
         kSamA5D2Matrix + kSamA5D2Ddr3, {}},
        {"SAMA5D2 RAM read, 128 MiB DDR2", K::SamA5D2, 0x18, none, Run::ReadRamAfterProbe,
         kSamA5D2Matrix + samA5D2Ddr2(0x00F00039), {}},
        {"SAMA5D2 RAM read, 64 MiB DDR2", K::SamA5D2, 0x14, none, Run::ReadRamAfterProbe,
         kSamA5D2Matrix + samA5D2Ddr2(0x00E00039), {}},
        // The secure monitor gives no register access: everything goes
        // through the boot configuration applet.
        {"secure SAMA5D2 probe", K::SamA5D2Secure, 0, [](At91UnitConfig& c) {
             c.bscr = 2;
             c.backupWords = {0, 0, 0x200F3F, 0};
         },
         Run::Probe, {},
         {{A::BootConfig, kInit, 0}, {A::BootConfig, kReadBootConfig, 5}, {A::BootConfig, kReadBootConfig, 0},
          {A::BootConfig, kReadBootConfig, 3}, {A::BootConfig, kReadBootConfig, 5}, {A::Lowlevel, kInit, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        At91UnitConfig config;
        config.kind = c.kind;
        config.hardwareId = c.id;
        config.flashSize = 1u << 20;
        config.fuses = 0x40000;  // external memory boot already enabled
        config.presetWords = {{0xFFFFFC30, kMasterClockAtStart}, {0xFFFFEF1C, 0x00000100}};
        c.tweak(config);
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        std::unique_ptr<Hardware> holder;
        if (c.run != Run::Probe) {
            ASSERT_TRUE(probe(sim, c.kind, holder));
            ASSERT_NE(holder, nullptr);
            sim.unit().clearLogs();
        }
        switch (c.run) {
        case Run::Probe:
            ASSERT_TRUE(probe(sim, c.kind, holder));
            ASSERT_NE(holder, nullptr);
            break;
        case Run::ReadRamAfterProbe: {
            MemoryArea area;
            area.target = MemoryTarget::Ram;
            area.size = 100;
            ASSERT_TRUE(holder->readRam(area, [](const std::uint8_t*, std::uint32_t) { return true; }));
            break;
        }
        case Run::RestartAfterProbe:
            ASSERT_TRUE(holder->restart());
            break;
        }
        EXPECT_EQ(observed(sim.unit(), c.expected), texts(c.expected));
        std::vector<AppletStep> applets;
        for (const At91Unit::AppletCall& call : sim.unit().appletCalls())
            applets.push_back({call.role, call.command, call.arguments[0]});
        EXPECT_EQ(applets, c.applets);
    }
}

}  // namespace
