// Turns the verdicts of one compared area into the entries that bring it to
// what the full plan leaves: runs of differing blocks erased and written,
// runs of erased blocks only written, blocks that match left out.
#pragma once

#include "app/BlockComparer.h"
#include "app/FlashPlan.h"
#include "app/SlotTarget.h"

#include <cstdint>
#include <vector>

class PlanTrimmer {
public:
    // requiresErase: whether the unit needs an erase before a write; a unit
    // that erases as it writes gets the area's whole write again instead.
    explicit PlanTrimmer(bool requiresErase) : requiresErase_(requiresErase) {}

    void add(const SlotTarget& target, const std::vector<ComparedBlock>& blocks, FlashPlan& plan) const;

private:
    void addRun(const SlotTarget& target, BlockVerdict verdict, std::uint32_t offset, std::uint32_t size,
                FlashPlan& plan) const;

    bool requiresErase_;
};
