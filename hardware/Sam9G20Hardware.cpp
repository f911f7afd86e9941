#include "hardware/Sam9G20Hardware.h"

#include "base/diag_api.h"
#include "hardware/RegisterSequences.h"
#include "hardware/StandardProbe.h"
#include "samba/StandardSamBaLink.h"

namespace {

using S = RegisterStep;

// The board's PLL setting for its 12 MHz clock (bit 29 set, MULA 199, DIVA 3).
constexpr std::uint32_t kPllAValue = 0x20C73F03;

// PIO C at 0xFFFFF800 (PIO_PER +0x00, PIO_PUDR +0x60, PIO_PDSR +0x3C) and
// PMC_PCER at 0xFFFFFC10, peripheral 4 = PIOC: SAM9G20 datasheet memory map,
// peripheral identifiers, PIO and PMC user interfaces. The lines are the board's.
constexpr RegisterStep kReadHardwareIdSetup[] = {
    {S::Write, 0xFFFFF800, 0x00000020},  // PIO C: line 5 under PIO control
    {S::Write, 0xFFFFF860, 0x00000004},  // PIO C: pull-up of line 2 off
    {S::Write, 0xFFFFFC10, 0x00000010},  // clock of peripheral 4 (PIO C) on
};
constexpr std::uint32_t kPioCPinLevels = 0xFFFFF83C;

// CKGR_MOR at 0xFFFFFC20: the board's oscillator bypass (OSCBYPASS bit 1)
// with start-up count 0xFF; status MOSCS is PMC_SR bit 0. MCKR: PRES bits
// 2-4, MDIV bits 8-9, PDIV bit 12 (SAM9G20 datasheet, PMC user interface).
constexpr auto kClockSteps = joinSteps(std::array<RegisterStep, 2>{{
                                           {S::Write, 0xFFFFFC20, 0x0000FF02},  // main oscillator on
                                           {S::Poll, pmc::kStatus, pmc::kMainOscillatorReady},
                                       }},
                                       masterClockFromPllA({kPllAValue, 0, 0x1C, 0x1300, 0x1300}));

// EBI_CSA (bus matrix chip configuration, 0xFFFFEE00 + 0x11C): CS1A bit 1
// gives chip select 1 to the SDRAM controller, VDDIOMSEL bit 16 selects
// 3.3 V memories; PIO C PDR/ASR hand D16-D31 to the EBI. SAM9G20 datasheet
// bus matrix and PIO multiplexing; Linux at91sam9260_matrix.h.
constexpr RegisterStep kExternalBusSteps[] = {
    {S::SetBits, 0xFFFFEF1C, 0x00010002},
    {S::Write, 0xFFFFF804, 0xFFFF0000},  // PIO C lines 16 to 31 to peripheral A
    {S::Write, 0xFFFFF870, 0xFFFF0000},
};

// SDRAMC command sequence: SAM9G20 datasheet, SDRAMC "SDRAM Device
// Initialization": configuration (CR at +0x08, the board's geometry and
// timings), memory device register (+0x24, 0 = SDRAM), 200 us, NOP, all
// banks precharge, eight auto-refresh cycles, load mode register with
// BA[1:0] at 0, refresh timer (+0x04, the board's count), normal mode; MODE
// values as in Linux at91sam9_sdramc.h.
constexpr std::uint32_t kSdramMode = 0xFFFFEA00;
constexpr RegisterStep kSdramSteps[] = {
    {S::Write, 0xFFFFEA08, 0x96338379},  // configuration
    {S::Write, 0xFFFFEA24, 0},
    {S::Pause, 0, 200},
    {S::Write, kSdramMode, 1},  // no operation
    {S::Write, 0x20000000, 0},
    {S::Write, kSdramMode, 2},  // precharge all
    {S::Write, 0x20000000, 0},
    {S::Pause, 0, 1000},
    {S::Write, kSdramMode, 4},  // auto-refresh
    {S::Write, 0x20000004, 0},
    {S::Write, 0x20000008, 1},
    {S::Write, 0x2000000C, 2},
    {S::Write, 0x20000010, 3},
    {S::Write, 0x20000014, 4},
    {S::Write, 0x20000018, 5},
    {S::Write, 0x2000001C, 6},
    {S::Write, 0x20000020, 7},
    {S::Write, kSdramMode, 3},  // load mode register
    {S::Write, 0x20000024, 0x12345678},
    {S::Write, 0xFFFFEA04, 0x150},  // refresh timer
    {S::Write, kSdramMode, 0},      // normal mode
    {S::Write, 0x20000028, 0x23456789},
};

}  // namespace

Sam9G20Hardware::Sam9G20Hardware(StandardSamBaLink& link) : link_(link), registers_(link) {}

bool Sam9G20Hardware::probe(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel)
{
    return probeStandardController<Sam9G20Hardware>(holder, link, traceLevel, "SAM9G20");
}

bool Sam9G20Hardware::initialize(std::uint32_t traceLevel)
{
    std::uint8_t id = 0;
    if (ErrorCode error = readHardwareId(id); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Failed to read hardware ID");
        return false;
    }
    if (!setHardwareId(id, false))
        return false;
    const AppletImage* image = findAppletImage(AppletTarget::Sam9G20, AppletKind::NorFlash);
    if (image == nullptr) {
        LOG_ERROR("No NOR flash applet image for SAM9G20");
        return false;
    }
    flashApplet_ = std::make_unique<FlashApplet>(link_, *image, 0, traceLevel,
                                                 std::array<std::uint32_t, 4>{0, 0, 0, 0});
    if (ErrorCode error = initClock(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing clock failed");
        return false;
    }
    if (ErrorCode error = initResetController(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing reset controller failed");
        return false;
    }
    if (ErrorCode error = initExternalBusInterface(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing external bus interface failed");
        return false;
    }
    if (ErrorCode error = initSdram(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing SDRAM failed");
        return false;
    }
    return true;
}

ErrorCode Sam9G20Hardware::readHardwareId(std::uint8_t& id)
{
    LOG_DEBUG("Reading Hardware ID");
    if (ErrorCode error = registers_.run(kReadHardwareIdSetup); error != err::kSuccess)
        return error;
    std::uint32_t pins = 0;
    if (ErrorCode error = registers_.read(kPioCPinLevels, pins); error != err::kSuccess)
        return error;
    // Lines 0 to 3 and 5 to 7; line 4 is not part of the id.
    id = static_cast<std::uint8_t>(((pins >> 1) & 0x70) | (pins & 0x0F));
    return err::kSuccess;
}

ErrorCode Sam9G20Hardware::initClock()
{
    LOG_DEBUG("Initializing clock");
    return registers_.runUnlessSet(pmc::kPllA, kPllAValue, kClockSteps);
}

// RSTC_MR at 0xFFFFFD08: key 0xA5 in bits 24-31, URSTEN bit 0, ERSTL bits
// 8-11 (SAM9G20 datasheet, reset controller; Linux at91-reset.c).
ErrorCode Sam9G20Hardware::initResetController()
{
    LOG_DEBUG("Initializing Reset Controller");
    return registers_.write(0xFFFFFD08, 0xA5000D01);
}

ErrorCode Sam9G20Hardware::initExternalBusInterface()
{
    LOG_DEBUG("Initializing External Bus Interface");
    return registers_.run(kExternalBusSteps);
}

ErrorCode Sam9G20Hardware::initSdram()
{
    LOG_DEBUG("Initializing SDRAM Controller");
    return registers_.run(kSdramSteps);
}

bool Sam9G20Hardware::readRam(MemoryArea& area, const DataSink& sink)
{
    if (ErrorCode error = initSdram(); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Initializing SDRAM failed");
        return false;
    }
    return readRamThroughLink(link_, area.offset, area.size, sink);
}

bool Sam9G20Hardware::restart()
{
    // RSTC_CR: key 0xA5, PROCRST bit 0 (SAM9G20 datasheet, reset controller).
    if (ErrorCode error = registers_.write(0xFFFFFD00, 0xA5000001); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Restarting failed");
        return false;
    }
    return true;
}
