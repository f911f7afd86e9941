#include "tools/unitsim/DramController.h"

#include <cstdio>

namespace {

using Step = DramController::Step;
using C = DramController::Command;

constexpr std::uint32_t kWindowBase = 0x20000000;
constexpr std::uint32_t kWindowSize = 0x10000000;

// Register offsets shared by both families: mode, refresh timer, configuration.
constexpr std::uint32_t kModeRegister = 0x00;
constexpr std::uint32_t kRefreshRegister = 0x04;
constexpr std::uint32_t kConfigRegister = 0x08;
constexpr std::uint32_t kModeMask = 0x7;
constexpr std::uint32_t kRefreshCountMask = 0xFFF;
// MPDDRC memory device register: type in bits 0-2, 16-bit bus in bit 4.
constexpr std::uint32_t kMpddrcDeviceRegister = 0x20;
constexpr std::uint32_t kDeviceTypeMask = 0x7;
constexpr std::uint32_t kDeviceDdr3 = 4;
constexpr std::uint32_t kDeviceDdr2 = 6;
constexpr std::uint32_t kDevice16Bit = 1u << 4;
// MPDDRC configuration register: DLL reset (bit 7), OCD (bits 12-14),
// 8 banks (bit 20), interleaved bank decoding (bit 22).
constexpr std::uint32_t kDllReset = 1u << 7;
constexpr std::uint32_t kOcdMask = 0x7u << 12;
constexpr std::uint32_t kOcdDefault = 0x7u << 12;
constexpr std::uint32_t kEightBanks = 1u << 20;
constexpr std::uint32_t kInterleaved = 1u << 22;
// SDRAMC configuration register: 4 banks (bit 4), 16-bit bus (bit 7).
constexpr std::uint32_t kSdramcFourBanks = 1u << 4;
constexpr std::uint32_t kSdramc16Bit = 1u << 7;

// SDRAM: SAM9G20 datasheet, SDRAMC "SDRAM Device Initialization": NOP, all
// banks precharge, eight auto-refresh cycles, mode register set with BA[1:0]
// at 0, normal mode.
constexpr Step kSdramSequence[] = {
    {C::Nop, -1, 0, 0, true},
    {C::Precharge},
    {C::Refresh}, {C::Refresh}, {C::Refresh}, {C::Refresh},
    {C::Refresh}, {C::Refresh}, {C::Refresh}, {C::Refresh, -1, 0, 0, true},
    {C::LoadMode, 0},
    {C::Normal},
};

// DDR2: SAMA5D3 and SAMA5D2 datasheets, MPDDRC "DDR2-SDRAM Initialization":
// NOP twice, precharge, EMRS2, EMRS3, EMRS1, MRS with DLL reset, precharge,
// two auto-refreshes, MRS without DLL reset, EMRS1 with OCD default, EMRS1
// with OCD exit, normal mode.
constexpr Step kDdr2Sequence[] = {
    {C::Nop},
    {C::Nop, -1, 0, 0, true},
    {C::Precharge},
    {C::ExtendedLoadMode, 2},
    {C::ExtendedLoadMode, 3},
    {C::ExtendedLoadMode, 1},
    {C::LoadMode, 0, kDllReset, kDllReset},
    {C::Precharge},
    {C::Refresh},
    {C::Refresh, -1, 0, 0, true},
    {C::LoadMode, 0, kDllReset, 0},
    {C::ExtendedLoadMode, 1, kOcdMask, kOcdDefault},
    {C::ExtendedLoadMode, 1, kOcdMask, 0},
    {C::Normal},
};

// DDR3: SAMA5D2 datasheet, MPDDRC "DDR3-SDRAM Initialization": NOP twice,
// EMRS2, EMRS3, EMRS1, MRS, ZQ calibration, normal mode.
constexpr Step kDdr3Sequence[] = {
    {C::Nop},
    {C::Nop, -1, 0, 0, true},
    {C::ExtendedLoadMode, 2},
    {C::ExtendedLoadMode, 3},
    {C::ExtendedLoadMode, 1},
    {C::LoadMode, 0},
    {C::Calibrate, 0},
    {C::Normal},
};

const char* commandName(std::uint32_t command)
{
    static constexpr const char* kNames[] = {"normal mode", "NOP", "precharge all", "load mode register",
                                             "auto-refresh", "extended load mode register", "calibration",
                                             "mode 7"};
    return kNames[command & kModeMask];
}

}  // namespace

std::unique_ptr<DramController> DramController::forController(At91ControllerKind kind)
{
    switch (kind) {
    case At91ControllerKind::Sam9G20:
        return std::make_unique<DramController>(Family::Sdramc, 0xFFFFEA00);
    case At91ControllerKind::SamA5D3:
        return std::make_unique<DramController>(Family::Mpddrc, 0xFFFFEA00);
    case At91ControllerKind::SamA5D2:
        return std::make_unique<DramController>(Family::Mpddrc, 0xF000C000);
    case At91ControllerKind::SamA5D2Secure:
        return nullptr;
    }
    return nullptr;
}

DramController::DramController(Family family, std::uint32_t base) : family_(family), base_(base) {}

bool DramController::inWindow(std::uint32_t address)
{
    return address - kWindowBase < kWindowSize;
}

bool DramController::ownsRegister(std::uint32_t address) const
{
    return address - base_ < 0x100;
}

void DramController::registerWritten(std::uint32_t address, std::uint32_t value)
{
    const std::uint32_t offset = address - base_;
    if (offset == kModeRegister)
        mode_ = value & kModeMask;
    else if (offset == kRefreshRegister)
        refresh_ = value & kRefreshCountMask;
    else if (offset == kConfigRegister)
        config_ = value;
    else if (family_ == Family::Mpddrc && offset == kMpddrcDeviceRegister)
        device_ = value;
}

std::span<const Step> DramController::sequence() const
{
    if (family_ == Family::Sdramc)
        return kSdramSequence;
    switch (device_ & kDeviceTypeMask) {
    case kDeviceDdr2:
        return kDdr2Sequence;
    case kDeviceDdr3:
        return kDdr3Sequence;
    default:
        return {};  // a memory type these units do not carry
    }
}

int DramController::bankOf(std::uint32_t address) const
{
    const std::uint32_t offset = address - kWindowBase;
    unsigned shift = 0;
    unsigned banks = 4;
    if (family_ == Family::Sdramc) {
        // Byte lanes, columns (8 + NC), rows (11 + NR), then the bank bits
        // (the datasheet's EMRS example: 16 bits, 12 rows, 9 columns puts
        // BA[1] at 0x800000).
        shift = ((config_ & kSdramc16Bit) ? 1 : 2) + 8 + (config_ & 0x3) + 11 + ((config_ >> 2) & 0x3);
        banks = (config_ & kSdramcFourBanks) ? 4 : 2;
    } else {
        // Byte lanes, columns (9 + NC), and the rows (11 + NR) unless the
        // banks are interleaved right above the columns.
        shift = ((device_ & kDevice16Bit) ? 1 : 2) + 9 + (config_ & 0x3);
        if (!(config_ & kInterleaved))
            shift += 11 + ((config_ >> 2) & 0x3);
        banks = (config_ & kEightBanks) ? 8 : 4;
    }
    return static_cast<int>((offset >> shift) & (banks - 1));
}

void DramController::issue(Command command, std::uint32_t address)
{
    const std::span<const Step> steps = sequence();
    if (steps.empty())
        return;
    // One more of a step that may repeat (a NOP, an auto-refresh) does no harm.
    if (!spoiled_ && next_ > 0 && next_ < steps.size() && steps[next_ - 1].repeatable &&
        steps[next_ - 1].command == command && steps[next_].command != command)
        return;
    // A NOP that the sequence does not expect starts it again from the top.
    if (command == Nop && (spoiled_ || next_ >= steps.size() || steps[next_].command != Nop)) {
        next_ = 0;
        spoiled_ = false;
        initialised_ = false;
        spoiledBy_.clear();
    }
    if (spoiled_ || next_ >= steps.size())
        return;  // nothing more to spoil, or a command to memory that is up
    const Step& want = steps[next_];
    const int bank = bankOf(address);
    char reason[112];
    if (want.command != command) {
        std::snprintf(reason, sizeof(reason), "%s where %s was due (step %zu)", commandName(command),
                      commandName(want.command), next_ + 1);
    } else if (want.bank >= 0 && want.bank != bank) {
        std::snprintf(reason, sizeof(reason), "%s to bank %d where bank %d was due (step %zu)", commandName(command),
                      bank, want.bank, next_ + 1);
    } else if ((config_ & want.configMask) != want.configValue) {
        std::snprintf(reason, sizeof(reason), "%s with configuration 0x%08x (step %zu)", commandName(command),
                      config_, next_ + 1);
    } else {
        ++next_;
        initialised_ = next_ == steps.size();
        return;
    }
    spoiled_ = true;
    spoiledBy_ = reason;
}

bool DramController::writeAccess(std::uint32_t address)
{
    const bool wasUp = memoryUp();
    if (mode_ != Normal || !initialised_)
        issue(static_cast<Command>(mode_), address);
    // The access that completes the normal-mode command is itself a write.
    return mode_ == Normal && (wasUp || memoryUp());
}

bool DramController::memoryUp() const
{
    return initialised_ && !spoiled_ && mode_ == Normal && refresh_ != 0;
}

std::uint8_t DramController::garbage(std::uint32_t address)
{
    std::uint32_t x = address * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    return static_cast<std::uint8_t>(x ^ 0x5A);
}

std::string DramController::state() const
{
    if (memoryUp())
        return {};
    if (spoiled_)
        return "initialisation spoiled: " + spoiledBy_;
    if (!initialised_) {
        const std::span<const Step> steps = sequence();
        if (steps.empty())
            return "no memory type set";
        return "initialisation at step " + std::to_string(next_ + 1) + " of " + std::to_string(steps.size());
    }
    if (refresh_ == 0)
        return "refresh timer not running";
    return std::string("controller in ") + commandName(mode_);
}
