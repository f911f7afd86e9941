#include "app/SkipUnchangedStep.h"

#include "app/BlockComparer.h"
#include "app/PlanTrimmer.h"
#include "app/SlotTarget.h"
#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <cstdio>

bool SkipUnchangedStep::run(Hardware& hardware, FlashPlan& plan, ProgressStyle style, StopCheck stop)
{
    stopped_ = false;
    std::vector<SlotTarget> targets;
    if (!slotTargets(hardware, plan, targets))
        return false;
    std::uint64_t total = 0;
    for (const SlotTarget& target : targets)
        total += target.size;

    ProgressDisplay progress(static_cast<std::uint32_t>(total), "Comparing data", style);
    BlockComparer comparer(hardware, progress.areaCallback(), std::move(stop));
    const PlanTrimmer trimmer(hardware.requiresErase());
    FlashPlan trimmed;
    std::uint64_t skipped = 0;
    unsigned counts[3] = {0, 0, 0};  // by verdict
    std::vector<ComparedBlock> blocks;
    for (const SlotTarget& target : targets) {
        if (!comparer.compare(target, blocks)) {
            stopped_ = comparer.stopped();
            return false;
        }
        unsigned slotCounts[3] = {0, 0, 0};
        for (const ComparedBlock& block : blocks) {
            ++slotCounts[static_cast<int>(block.verdict)];
            if (block.verdict == BlockVerdict::Same)
                skipped += block.size;
        }
        LOG_DEBUG("Compared '%s': %u blocks unchanged, %u to erase and write, %u to write onto erased flash",
                  target.name.c_str(), slotCounts[0], slotCounts[2], slotCounts[1]);
        for (int i = 0; i < 3; ++i)
            counts[i] += slotCounts[i];
        trimmer.add(target, blocks, trimmed);
    }
    LOG_DEBUG("Compared all: %u blocks unchanged, %u to erase and write, %u to write onto erased flash", counts[0],
              counts[2], counts[1]);
    std::printf("Skipped %u of %u KiB: already as the firmware file has them\n",
                static_cast<unsigned>(skipped / 1024), static_cast<unsigned>(total / 1024));
    std::fflush(stdout);
    plan = std::move(trimmed);
    return true;
}
