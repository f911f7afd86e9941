#include "hardware/SamA5D3Hardware.h"

#include "base/diag_api.h"
#include "hardware/PinMapping.h"
#include "hardware/RegisterSequences.h"
#include "hardware/StandardProbe.h"
#include "samba/StandardSamBaLink.h"

namespace {

using S = RegisterStep;

// The board's PLL setting (bit 29 set, MULA 43 in bits 18-24, DIVA 1).
constexpr std::uint32_t kPllAValue = 0x20AC3F01;

// PMC_PCER0 at 0xFFFFFC10, peripheral 10 = PIOE; PIO E at 0xFFFFFA00 (PIO_PER
// +0x00, PIO_PDSR +0x3C): SAMA5D3 datasheet memory map, peripheral
// identifiers, PIO user interface. The lines are the board's.
constexpr RegisterStep kReadHardwareIdSetup[] = {
    {S::Write, 0xFFFFFC10, 0x00000400},  // clock of peripheral 10 (PIO E) on
    {S::Write, 0xFFFFFA00, 0x0000ACE8},  // PIO E lines 3, 5, 6, 7, 10, 11, 13, 15 under PIO control
};
constexpr std::uint32_t kPioEPinLevels = 0xFFFFFA3C;
constexpr std::array<PinSource, 8> kIdPins{{{0, 3}, {0, 5}, {0, 6}, {0, 13}, {0, 15}, {0, 11}, {0, 7}, {0, 10}}};

// PMC_PLLICPR 0x300: IPLL_PLLA 3 in bits 8-11, the datasheet's setting for
// PLL A (at91bootstrap's AT91C_PMC_IPLLA_3); MCKR: PRES bits 4-6, MDIV bits
// 8-9 (2: PCK/4 here), PLLADIV2 bit 12 (SAMA5D3 datasheet, PMC).
constexpr auto kClockSteps = masterClockFromPllA({kPllAValue, 0x00000300, 0x70, 0x1300, 0x200});

// PMC_SCER bit 2 DDRCK; PMC_PCER1 (0xFFFFFD00) bit 17 = peripheral 49,
// the MPDDRC; MPDDRC at 0xFFFFEA00: MD +0x20 (6 = DDR2, 32-bit bus), CR
// +0x08, TPR0-2 +0x0C..+0x14 (the board's geometry and timings). Command
// sequence: SAMA5D3 datasheet, MPDDRC "DDR2-SDRAM Initialization"; the
// extended mode registers 2, 3, 1 are banks 2, 3, 1, the bank bits lying
// right above the 10 column bits of a 32-bit bus (interleaved decoding).
constexpr auto kDdr2Steps = joinSteps(std::array<RegisterStep, 7>{{
                                          {S::Write, 0xFFFFFC00, 0x00000004},  // DDR clock on
                                          {S::Write, 0xFFFFFD00, 0x00020000},  // peripheral 49 (DDR controller) on
                                          {S::Write, 0xFFFFEA20, 0x00000006},
                                          {S::Write, 0xFFFFEA08, 0x00E20039},
                                          {S::Write, 0xFFFFEA0C, 0x21228226},
                                          {S::Write, 0xFFFFEA10, 0x02C8100E},
                                          {S::Write, 0xFFFFEA14, 0x00061282},
                                      }},
                                      ddr2Initialisation({0xFFFFEA00, 0xFFFFEA08, 0x2000, 0x3000, 0x1000, 0xFFFFEA04,
                                                          0x00000407}));

}  // namespace

SamA5D3Hardware::SamA5D3Hardware(StandardSamBaLink& link) : link_(link), registers_(link) {}

bool SamA5D3Hardware::probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel)
{
    return probeStandardController<SamA5D3Hardware>(holder, link, traceLevel, "SAMA5D3");
}

bool SamA5D3Hardware::initialize(std::uint32_t traceLevel)
{
    std::uint8_t id = 0;
    if (ErrorCode error = readHardwareId(id); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Failed to read hardware ID");
        return false;
    }
    if (!setHardwareId(id, false))
        return false;
    const AppletImage* flash = findAppletImage(AppletTarget::SamA5D3, AppletKind::SerialFlash);
    const AppletImage* reset = findAppletImage(AppletTarget::SamA5D3, AppletKind::Reset);
    if (flash == nullptr || reset == nullptr) {
        LOG_ERROR("No applet images for SAMA5D3");
        return false;
    }
    // SPI controller 0, I/O set 1, chip select 0, 48 MHz.
    flashApplet_ = std::make_unique<FlashApplet>(link_, *flash, 0, traceLevel,
                                                 std::array<std::uint32_t, 4>{0, 1, 0, 48000000});
    resetApplet_ = std::make_unique<ResetApplet>(link_, *reset, 0, traceLevel);
    if (ErrorCode error = initClock(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing clock failed");
        return false;
    }
    return true;
}

ErrorCode SamA5D3Hardware::readHardwareId(std::uint8_t& id)
{
    LOG_DEBUG("Reading Hardware ID");
    if (ErrorCode error = registers_.run(kReadHardwareIdSetup); error != err::kSuccess)
        return error;
    std::array<std::uint32_t, 1> levels{};
    if (ErrorCode error = registers_.read(kPioEPinLevels, levels[0]); error != err::kSuccess)
        return error;
    id = hardwareIdFromPins(kIdPins, levels);
    return err::kSuccess;
}

ErrorCode SamA5D3Hardware::initClock()
{
    LOG_DEBUG("Initializing clock");
    return registers_.runUnlessSet(pmc::kPllA, kPllAValue, kClockSteps);
}

ErrorCode SamA5D3Hardware::initDdr2()
{
    LOG_DEBUG("Initializing SDRAM Controller for DDR2 RAM");
    return registers_.run(kDdr2Steps);
}

bool SamA5D3Hardware::readRam(MemoryArea& area, const DataSink& sink)
{
    if (ErrorCode error = initDdr2(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing SDRAM failed");
        return false;
    }
    return readRamThroughLink(link_, area.offset, area.size, sink);
}
