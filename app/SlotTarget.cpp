#include "app/SlotTarget.h"

#include "app/FlashLayout.h"
#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <algorithm>

namespace {

// The bootloader of a unit without erase entries erases the flash in
// sectors of this size just before it writes them, so a full write leaves
// 0xFF up to the end of its last sector.
constexpr std::uint32_t kStreamSectorSize = 4096;

bool stagedBytes(PlanEntry& entry, ByteBuffer& bytes)
{
    MemoryArea& area = entry.area;
    bytes.resize(area.size);
    std::uint32_t got = 0;
    if (!area.dataSource || !area.dataSource->rewind() || !area.dataSource->read(got, bytes.data(), area.size) ||
        got != area.size || !area.dataSource->rewind()) {
        LOG_ERROR("Internal error: Cannot read the data of '%s' again", area.name.c_str());
        return false;
    }
    return true;
}

bool eraseBlocks(const FlashInfo& info, SlotTarget& target)
{
    const std::uint64_t end = std::uint64_t{target.offset} + target.size;
    for (std::uint64_t address = target.offset; address < end;) {
        std::uint32_t block = 0;
        const ErrorCode error = Hardware::findEraseBlock(info, static_cast<std::uint32_t>(address),
                                                         static_cast<std::uint32_t>(end - address), block);
        if (error != 0) {
            LOG_ERROR_CODE(error, "Invalid erase block range 0x%08x:0x%08x", target.offset, target.size);
            return false;
        }
        target.blockSizes.push_back(block);
        address += block;
    }
    return true;
}

bool erasedTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets)
{
    FlashInfo info;
    if (!hardware.flashInfo(info))
        return false;
    std::vector<PlanEntry>& entries = plan.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].operation != PlanOperation::Erase)
            continue;
        SlotTarget target;
        target.name = entries[i].area.name;
        target.offset = entries[i].area.offset;
        target.size = entries[i].area.size;
        if (i + 1 < entries.size() && entries[i + 1].operation == PlanOperation::Write) {
            // The plan's check has placed the write inside this erase.
            target.writeOffset = entries[i + 1].area.offset - target.offset;
            if (!stagedBytes(entries[i + 1], target.staged))
                return false;
        }
        if (!eraseBlocks(info, target))
            return false;
        targets.push_back(std::move(target));
    }
    return true;
}

bool streamTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets)
{
    const FlashLayout layout = parseFlashLayout(hardware);
    for (PlanEntry& entry : plan.entries()) {
        SlotTarget target;
        target.name = entry.area.name;
        target.offset = entry.area.offset;
        std::uint64_t size = entry.area.size;
        if (entry.operation == PlanOperation::Write) {
            if (!stagedBytes(entry, target.staged))
                return false;
            size = (size + kStreamSectorSize - 1) / kStreamSectorSize * kStreamSectorSize;
            for (const FlashLayoutEntry& slot : layout) {
                if (slot.name == target.name && slot.offset == target.offset)
                    size = std::min<std::uint64_t>(size, slot.size);
            }
            size = std::max<std::uint64_t>(size, entry.area.size);
        }
        target.size = static_cast<std::uint32_t>(size);
        target.blockSizes = {target.size};
        targets.push_back(std::move(target));
    }
    return true;
}

}  // namespace

bool slotTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets)
{
    targets.clear();
    return hardware.requiresErase() ? erasedTargets(hardware, plan, targets) : streamTargets(hardware, plan, targets);
}
