#include "hardware/StandardSamA5D2Hardware.h"

#include "base/diag_api.h"
#include "hardware/PinMapping.h"
#include "hardware/RegisterSequences.h"
#include "hardware/StandardProbe.h"
#include "samba/StandardSamBaLink.h"

namespace {

using S = RegisterStep;

// PMC_PCER0 at 0xF0014010, peripheral 18 = PIOA; PIO at 0xFC038000 with
// one 0x40 block per group (MSKR +0x00, CFGR +0x04, PDSR +0x08); CFGR 0x200
// = PUEN (bit 9), GPIO input: SAMA5D2 datasheet, PIO user interface (Linux
// pinctrl-at91-pio4). The lines are the board's.
constexpr RegisterStep kReadHardwareIdSetup[] = {
    {S::Write, 0xF0014010, 0x00040000},  // clock of peripheral 18 (PIO) on
    {S::Write, 0xFC038040, 0x000007F0},  // group B mask: lines 4 to 10
    {S::Write, 0xFC038044, 0x00000200},  // input with pull-up
    {S::Write, 0xFC038080, 0x00000060},  // group C mask: lines 5 and 6
    {S::Write, 0xFC038084, 0x00000200},
    {S::Write, 0xFC0380C0, 0x00800000},  // group D mask: line 23
    {S::Write, 0xFC0380C4, 0x00000200},
};
constexpr std::uint32_t kPinLevelRegisters[] = {0xFC038048, 0xFC038088, 0xFC0380C8};  // groups B, C, D
constexpr std::uint8_t kB = 0, kC = 1, kD = 2;
constexpr std::array<PinSource, 8> kIdPins{{{kB, 7}, {kB, 6}, {kB, 9}, {kB, 8}, {kC, 6}, {kB, 10}, {kC, 5}, {kD, 23}}};

// SFR_L2CC_HRAMC (SFR at 0xF8030000 + 0x58): SRAM_SEL 0 leaves the L2
// cache RAM as internal SRAM (SAMA5D2 datasheet, SFR user interface).
constexpr std::uint32_t kHardwareConfiguration = 0xF8030058;

constexpr std::uint32_t kDdrMode = 0xF000C000;
constexpr std::uint32_t kDdrConfig = 0xF000C008;
constexpr std::uint32_t kDdrRefresh = 0xF000C004;
constexpr std::uint32_t kDdrRefreshValue = 0x00000509;

// Registers of the AHB matrix at 0xF0018000: index 0 to 6 of the three
// banks, one index after the other. H64MX security of the DDR ports 1-7
// (slaves 3-9): MATRIX_SSR(n) +0x200, MATRIX_SASSR(n) +0x240,
// MATRIX_SRTSR(n) +0x280; non-secure access to all four areas (0x000F0F0F),
// 128 MiB area splits (0xFFFF) and region top (0xF). SAMA5D2 datasheet,
// MATRIX user interface; the same set-up as at91bootstrap's SAMA5D2 boards.
constexpr std::array<RegisterStep, 21> matrixSteps()
{
    std::array<RegisterStep, 21> steps{};
    for (std::uint32_t i = 0; i < 7; ++i) {
        steps[3 * i] = {S::Write, 0xF001820C + 4 * i, 0x000F0F0F};
        steps[3 * i + 1] = {S::Write, 0xF001824C + 4 * i, 0x0000FFFF};
        steps[3 * i + 2] = {S::Write, 0xF001828C + 4 * i, 0x0000000F};
    }
    return steps;
}
constexpr auto kMatrixSteps = matrixSteps();

// PMC_SCER bit 2 DDRCK, PMC_PCER0 bit 13 = the MPDDRC; MPDDRC at
// 0xF000C000: IO_CALIBR +0x34 (RDIV 4 = RZQ 50 ohm, EN_CALIB bit 4, TZQIO
// 100 in bits 8-14), RD_DATA_PATH +0x5C (1 cycle for DDR2, 2 for DDR3), MD
// +0x20 (6 DDR2 / 4 DDR3, bit 4 16-bit bus): SAMA5D2 datasheet, MPDDRC user
// interface (at91bootstrap's at91_ddrsdrc.h). CR and TPR0-2 are the board's.
// DDR2 command sequence: MPDDRC "DDR2-SDRAM Initialization"; the bank bits
// lie right above the 10 column bits of a 16-bit bus.
constexpr RegisterStep kDdr2Start[] = {
    {S::Write, 0xF0014000, 0x00000004},  // DDR clock on
    {S::Write, 0xF0014010, 0x00002000},  // controller clock (peripheral 13) on
    {S::Write, 0xF000C034, 0x00006414},
    {S::Write, 0xF000C05C, 0x00000001},
    {S::Write, 0xF000C020, 0x00000016},
};
constexpr auto kDdr2Finish = joinSteps(std::array<RegisterStep, 3>{{
                                           {S::Write, 0xF000C00C, 0x2223A337},
                                           {S::Write, 0xF000C010, 0x02C81716},
                                           {S::Write, 0xF000C014, 0x00082382},
                                       }},
                                       ddr2Initialisation({kDdrMode, kDdrConfig, 0x1000, 0x1800, 0x800, kDdrRefresh,
                                                           kDdrRefreshValue}));

// DDR3 command sequence: SAMA5D2 datasheet, MPDDRC "DDR3-SDRAM
// Initialization": NOP, 500 us, NOP, EMRS2, EMRS3, EMRS1, MRS, ZQ
// calibration (mode 6), normal mode.
constexpr RegisterStep kDdr3Start[] = {
    {S::Write, 0xF0014000, 0x00000004},
    {S::Write, 0xF0014010, 0x00002000},
    {S::Write, 0xF000C034, 0x00006414},
    {S::Write, 0xF000C05C, 0x00000002},
    {S::Write, 0xF000C020, 0x00000014},
};
constexpr auto kDdr3Finish = joinSteps(std::array<RegisterStep, 14>{{
                                           {S::Write, kDdrConfig, 0x00D0035D},
                                           {S::Write, 0xF000C00C, 0x44439436},
                                           {S::Write, 0xF000C010, 0x03001D1B},
                                           {S::Write, 0xF000C014, 0x00074000},
                                           {S::DdrCommand, kDdrMode, 1, 0},
                                           {S::Pause, 0, 500},
                                           {S::DdrCommand, kDdrMode, 1, 0},
                                           {S::DdrCommand, kDdrMode, 5, 0x1000},
                                           {S::DdrCommand, kDdrMode, 5, 0x1800},
                                           {S::DdrCommand, kDdrMode, 5, 0x800},
                                           {S::DdrCommand, kDdrMode, 3, 0},
                                           {S::Pause, 0, 50},
                                           {S::DdrCommand, kDdrMode, 6, 0},
                                           {S::DdrCommand, kDdrMode, 0, 0},
                                       }},
                                       ddrNormalOperation(kDdrRefresh, kDdrRefreshValue));

}  // namespace

StandardSamA5D2Hardware::StandardSamA5D2Hardware(StandardSamBaLink& link)
    : SamA5D2Hardware(link), standardLink_(link), registers_(link)
{
}

bool StandardSamA5D2Hardware::probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel)
{
    return probeStandardController<StandardSamA5D2Hardware>(holder, link, traceLevel, "SAMA5D2");
}

bool StandardSamA5D2Hardware::initialize(std::uint32_t traceLevel)
{
    std::uint8_t id = 0;
    if (ErrorCode error = readHardwareId(id); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Failed to read hardware ID");
        return false;
    }
    if (!setHardwareId(id, false))
        return false;
    // Boards 0x18 and 0x19 have their debug console on another port.
    const std::uint32_t consoleSelector = (id == 0x18 || id == 0x19) ? 6 : 0;
    if (!createApplets(AppletTarget::SamA5D2, consoleSelector, traceLevel))
        return false;
    if (ErrorCode error = registers_.write(kHardwareConfiguration, 0); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Hardware configuration failed");
        return false;
    }
    return ensureExternalMemoryBoot();
}

ErrorCode StandardSamA5D2Hardware::readHardwareId(std::uint8_t& id)
{
    LOG_DEBUG("Reading Hardware ID");
    if (ErrorCode error = registers_.run(kReadHardwareIdSetup); error != err::kSuccess)
        return error;
    std::array<std::uint32_t, 3> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (ErrorCode error = registers_.read(kPinLevelRegisters[i], levels[i]); error != err::kSuccess)
            return error;
    id = hardwareIdFromPins(kIdPins, levels);
    return err::kSuccess;
}

ErrorCode StandardSamA5D2Hardware::initMatrix()
{
    LOG_DEBUG("Initializing Matrix");
    return registers_.run(kMatrixSteps);
}

ErrorCode StandardSamA5D2Hardware::initDdr2()
{
    LOG_DEBUG("Initializing SDRAM Controller for DDR2 RAM");
    if (ErrorCode error = registers_.run(kDdr2Start); error != err::kSuccess)
        return error;
    const std::uint32_t ramMiB = ramSize() / 0x100000;
    std::uint32_t configuration = 0;
    if (ramMiB == 128) {
        configuration = 0x00F00039;
    } else if (ramMiB == 64) {
        configuration = 0x00E00039;
    } else {
        LOG_ERROR("RAM size %u MiB not supported", ramMiB);
        return err::kInvalidArgument;
    }
    if (ErrorCode error = registers_.write(kDdrConfig, configuration); error != err::kSuccess)
        return error;
    return registers_.run(kDdr2Finish);
}

ErrorCode StandardSamA5D2Hardware::initDdr3()
{
    LOG_DEBUG("Initializing SDRAM Controller for DDR3 RAM");
    if (ErrorCode error = registers_.run(kDdr3Start); error != err::kSuccess)
        return error;
    const std::uint32_t ramMiB = ramSize() / 0x100000;
    if (ramMiB != 256) {
        LOG_ERROR("RAM size %u MiB not supported", ramMiB);
        return err::kInvalidArgument;
    }
    return registers_.run(kDdr3Finish);
}

bool StandardSamA5D2Hardware::readRam(MemoryArea& area, const DataSink& sink)
{
    if (ErrorCode error = initMatrix(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing AHB matrix failed");
        return false;
    }
    const ErrorCode error = ramSize() == 0x10000000 ? initDdr3() : initDdr2();
    if (error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing SDRAM failed");
        return false;
    }
    return readRamThroughLink(standardLink_, area.offset, area.size, sink);
}
