#include "app/PlanTrimmer.h"

#include "app/MemIoHelper.h"

#include <algorithm>

void PlanTrimmer::add(const SlotTarget& target, const std::vector<ComparedBlock>& blocks, FlashPlan& plan) const
{
    if (!requiresErase_) {
        const bool same = std::all_of(blocks.begin(), blocks.end(),
                                      [](const ComparedBlock& b) { return b.verdict == BlockVerdict::Same; });
        if (same)
            return;
        if (target.writes.empty()) {
            plan.add(PlanOperation::Erase, MemoryTarget::Flash, target.offset, target.size, target.name, nullptr);
            return;
        }
        // Every write of the slot again, in plan order: what the last one
        // leaves may rest on what the ones before it left.
        for (const ByteBuffer& bytes : target.writes)
            plan.add(PlanOperation::Write, MemoryTarget::Flash, target.offset, static_cast<std::uint32_t>(bytes.size()),
                     target.name, std::make_unique<MemIoHelper<ByteBuffer>>(bytes));
        return;
    }
    // Neighbouring blocks of one verdict go in one entry, so that the
    // applet gets as few commands as a full run would.
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        std::uint32_t size = blocks[i].size;
        while (j < blocks.size() && blocks[j].verdict == blocks[i].verdict) {
            size += blocks[j].size;
            ++j;
        }
        if (blocks[i].verdict != BlockVerdict::Same)
            addRun(target, blocks[i].verdict, blocks[i].offset, size, plan);
        i = j;
    }
}

void PlanTrimmer::addRun(const SlotTarget& target, BlockVerdict verdict, std::uint32_t offset, std::uint32_t size,
                         FlashPlan& plan) const
{
    if (verdict == BlockVerdict::Differs)
        plan.add(PlanOperation::Erase, MemoryTarget::Flash, offset, size, target.name, nullptr);
    // The staged bytes that fall into the run.
    const std::uint64_t stagedStart = std::uint64_t{target.offset} + target.writeOffset;
    const std::uint64_t stagedEnd = stagedStart + target.staged.size();
    const std::uint64_t from = std::max<std::uint64_t>(offset, stagedStart);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{offset} + size, stagedEnd);
    if (from >= to)
        return;
    const auto first = target.staged.begin() + static_cast<std::ptrdiff_t>(from - stagedStart);
    ByteBuffer bytes(first, first + static_cast<std::ptrdiff_t>(to - from));
    plan.add(PlanOperation::Write, MemoryTarget::Flash, static_cast<std::uint32_t>(from),
             static_cast<std::uint32_t>(to - from), target.name,
             std::make_unique<MemIoHelper<ByteBuffer>>(std::move(bytes)));
    if (verdict == BlockVerdict::Erased)
        plan.entries().back().ontoErased = true;
}
