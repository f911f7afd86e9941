// The step before the plan runs with --skip-unchanged: reads back every
// area the plan would change, and leaves a plan that erases and writes only
// the blocks that differ from what the full plan would leave there.
#pragma once

#include "app/FlashPlan.h"
#include "app/ProgressDisplay.h"

#include <cstdint>

class Hardware;

class SkipUnchangedStep {
public:
    // Replaces plan by the trimmed plan. False, with the plan as it was, when
    // the flash could not be read (logged) or the operator stopped; nothing
    // has been erased or written then.
    bool run(Hardware& hardware, FlashPlan& plan, ProgressStyle style, StopCheck stop);
    bool stopped() const { return stopped_; }

private:
    bool stopped_ = false;
};
