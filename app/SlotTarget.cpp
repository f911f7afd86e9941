#include "app/SlotTarget.h"

#include "app/FlashLayout.h"
#include "app/StreamSlotImage.h"
#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <algorithm>

namespace {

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

// The largest flash sector the layout can sit on: the largest power of two
// that divides every slot's offset and size. The bootloader erases whole
// sectors as it writes, and nothing public fixes their size for every part
// a unit may carry, so a write's last sector may reach that far.
std::uint32_t largestSector(const FlashLayout& layout)
{
    std::uint32_t bits = 0;
    for (const FlashLayoutEntry& slot : layout)
        bits |= slot.offset | slot.size;
    return bits == 0 ? 0x80000000u : bits & (~bits + 1);
}

bool streamTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets)
{
    const FlashLayout layout = parseFlashLayout(hardware);
    const std::uint32_t sector = largestSector(layout);
    for (PlanEntry& entry : plan.entries()) {
        if (entry.operation != PlanOperation::Write) {
            SlotTarget target;
            target.name = entry.area.name;
            target.offset = entry.area.offset;
            target.size = entry.area.size;
            target.blockSizes = {target.size};
            targets.push_back(std::move(target));
            continue;
        }
        // Every write of one slot goes into one target, so that it is
        // compared with what the last of them leaves.
        auto found = std::find_if(targets.begin(), targets.end(), [&](const SlotTarget& t) {
            return !t.writes.empty() && t.name == entry.area.name && t.offset == entry.area.offset;
        });
        if (found == targets.end()) {
            SlotTarget target;
            target.name = entry.area.name;
            target.offset = entry.area.offset;
            targets.push_back(std::move(target));
            found = targets.end() - 1;
        }
        ByteBuffer bytes;
        if (!stagedBytes(entry, bytes))
            return false;
        found->writes.push_back(std::move(bytes));
    }
    for (SlotTarget& target : targets) {
        if (target.writes.empty())
            continue;
        const auto slot = std::find_if(layout.begin(), layout.end(), [&](const FlashLayoutEntry& s) {
            return s.name == target.name && s.offset == target.offset;
        });
        if (slot == layout.end()) {
            LOG_ERROR("Internal error: '%s' at 0x%08x is no slot of the flash layout", target.name.c_str(),
                      target.offset);
            return false;
        }
        std::uint64_t written = 0;
        for (const ByteBuffer& bytes : target.writes)
            written = std::max<std::uint64_t>(written, bytes.size());
        std::uint64_t size = (written + sector - 1) / sector * sector;
        size = std::max<std::uint64_t>(std::min<std::uint64_t>(size, slot->size), written);
        target.size = static_cast<std::uint32_t>(size);
        target.blockSizes = {target.size};
        StreamSlotImage image = StreamSlotImage::of(target.writes, target.size, sector);
        target.staged = std::move(image.bytes);
        if (std::find(image.unsettled.begin(), image.unsettled.end(), 1) != image.unsettled.end())
            target.unsettled = std::move(image.unsettled);
    }
    return true;
}

}  // namespace

bool slotTargets(Hardware& hardware, FlashPlan& plan, std::vector<SlotTarget>& targets)
{
    targets.clear();
    return hardware.requiresErase() ? erasedTargets(hardware, plan, targets) : streamTargets(hardware, plan, targets);
}
