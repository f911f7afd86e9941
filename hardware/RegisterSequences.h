// Register sequences that several controllers run with their own values:
// each is one table, filled from a controller's parameters at compile time.
#pragma once

#include "hardware/RegisterAccess.h"

#include <array>
#include <cstddef>
#include <cstdint>

template <std::size_t A, std::size_t B>
constexpr std::array<RegisterStep, A + B> joinSteps(const std::array<RegisterStep, A>& first,
                                                    const std::array<RegisterStep, B>& second)
{
    std::array<RegisterStep, A + B> steps{};
    for (std::size_t i = 0; i < A; ++i)
        steps[i] = first[i];
    for (std::size_t i = 0; i < B; ++i)
        steps[A + i] = second[i];
    return steps;
}

// Power management controller of the SAM9G20 and the SAMA5D3 (same place,
// same bits): register offsets and status bits as in both datasheets' PMC
// user interface (and Linux include/linux/clk/at91_pmc.h).
namespace pmc {
inline constexpr std::uint32_t kPllA = 0xFFFFFC28;
inline constexpr std::uint32_t kMasterClock = 0xFFFFFC30;
inline constexpr std::uint32_t kStatus = 0xFFFFFC68;
inline constexpr std::uint32_t kChargePump = 0xFFFFFC80;
inline constexpr std::uint32_t kMainOscillatorReady = 1u << 0;
inline constexpr std::uint32_t kPllALocked = 1u << 1;
inline constexpr std::uint32_t kMasterClockReady = 1u << 3;
inline constexpr std::uint32_t kClockSourceMask = 0x3;
inline constexpr std::uint32_t kMainClock = 1;
inline constexpr std::uint32_t kPllAClock = 2;
}  // namespace pmc

struct MasterClockSwitch {
    std::uint32_t pllA;           // PLL A register value
    std::uint32_t chargePump;     // written to the PLL charge pump register
    std::uint32_t prescalerMask;  // master clock bits cleared (prescaler 1)
    std::uint32_t dividerMask;    // master clock bits replaced by dividerValue
    std::uint32_t dividerValue;
};

// The master clock runs from the main clock while PLL A locks, then from
// PLL A with the controller's prescaler and divider; every change waits for
// the master clock to be ready. Order: the datasheets' PMC "Programming
// Sequence" (switch to the main clock before PLL A changes, prescaler before
// divider, PLL A as source last). The PLL and divider values are the board's.
constexpr std::array<RegisterStep, 11> masterClockFromPllA(const MasterClockSwitch& p)
{
    using S = RegisterStep;
    return {{
        {S::Replace, pmc::kMasterClock, pmc::kMainClock, pmc::kClockSourceMask},
        {S::Poll, pmc::kStatus, pmc::kMasterClockReady},
        {S::Write, pmc::kPllA, p.pllA},
        {S::Poll, pmc::kStatus, pmc::kPllALocked},
        {S::Write, pmc::kChargePump, p.chargePump},
        {S::ClearBits, pmc::kMasterClock, p.prescalerMask},
        {S::Poll, pmc::kStatus, pmc::kMasterClockReady},
        {S::Replace, pmc::kMasterClock, p.dividerValue, p.dividerMask},
        {S::Poll, pmc::kStatus, pmc::kMasterClockReady},
        {S::Replace, pmc::kMasterClock, pmc::kPllAClock, pmc::kClockSourceMask},
        {S::Poll, pmc::kStatus, pmc::kMasterClockReady},
    }};
}

// The last steps of every DDR set-up: a first access in normal mode, then
// the refresh timer (MPDDRC_RTR at offset 4; its count is the board's).
constexpr std::array<RegisterStep, 3> ddrNormalOperation(std::uint32_t refreshRegister, std::uint32_t refreshValue)
{
    using S = RegisterStep;
    return {{
        {S::Write, kDdrRamBase, 0},
        {S::Write, refreshRegister, refreshValue},
        {S::Pause, 0, 10},
    }};
}

struct Ddr2Initialisation {
    std::uint32_t modeRegister;    // the controller's mode register
    std::uint32_t configRegister;  // the controller's configuration register
    // RAM offsets whose bank bits select the extended mode registers 2, 3
    // and 1 in the load-mode commands.
    std::uint32_t extendedMode2;
    std::uint32_t extendedMode3;
    std::uint32_t extendedMode1;
    std::uint32_t refreshRegister;
    std::uint32_t refreshValue;
};

// The DDR2 power-up and mode register sequence, after the controller's
// clocks and timings are set. MPDDRC command sequence: SAMA5D3 and SAMA5D2
// datasheets, MPDDRC "DDR2-SDRAM Initialization" (the same steps as
// at91bootstrap's ddr2_sdram_initialize); mode values 0 normal, 1 NOP, 2
// precharge all, 3 load mode, 4 auto-refresh, 5 extended load mode; DLL
// reset is bit 7 and OCD bits 12-14 of MPDDRC_CR.
constexpr std::array<RegisterStep, 25> ddr2Initialisation(const Ddr2Initialisation& p)
{
    using S = RegisterStep;
    constexpr std::uint32_t kNormal = 0, kNop = 1, kPrecharge = 2, kLoadMode = 3, kRefresh = 4, kExtendedMode = 5;
    constexpr std::uint32_t kDllReset = 0x80, kOcdDefault = 0x7000;
    const std::array<RegisterStep, 22> body{{
        {S::DdrCommand, p.modeRegister, kNop, 0},
        {S::Pause, 0, 200},
        {S::DdrCommand, p.modeRegister, kNop, 0},
        {S::DdrCommand, p.modeRegister, kPrecharge, 0},
        {S::DdrCommand, p.modeRegister, kExtendedMode, p.extendedMode2},
        {S::DdrCommand, p.modeRegister, kExtendedMode, p.extendedMode3},
        {S::DdrCommand, p.modeRegister, kExtendedMode, p.extendedMode1},
        {S::Pause, 0, 20},
        {S::SetBits, p.configRegister, kDllReset},
        {S::DdrCommand, p.modeRegister, kLoadMode, 0},
        {S::DdrCommand, p.modeRegister, kPrecharge, 0},
        {S::DdrCommand, p.modeRegister, kRefresh, 0},
        {S::DdrCommand, p.modeRegister, kRefresh, 0},
        {S::ClearBits, p.configRegister, kDllReset},
        {S::DdrCommand, p.modeRegister, kLoadMode, 0},
        {S::SetBits, p.configRegister, kOcdDefault},
        {S::Pause, 0, 1},
        {S::DdrCommand, p.modeRegister, kExtendedMode, p.extendedMode1},
        {S::ClearBits, p.configRegister, kOcdDefault},
        {S::Pause, 0, 1},
        {S::DdrCommand, p.modeRegister, kExtendedMode, p.extendedMode1},
        {S::DdrCommand, p.modeRegister, kNormal, 0},
    }};
    return joinSteps(body, ddrNormalOperation(p.refreshRegister, p.refreshValue));
}
