// The step after the plan has run (--verify): every written area is read back
// and compared with what was staged.
#pragma once

#include "app/FlashPlan.h"
#include "app/ProgressDisplay.h"

class Hardware;

class VerifyStep {
public:
    // True when the flash holds what the plan staged. A difference or a failed
    // read is logged; a stop by the operator is told on stdout.
    bool run(Hardware& hardware, FlashPlan& plan, ProgressStyle style, StopCheck stop);
    bool stopped() const { return stopped_; }

private:
    bool stopped_ = false;
};
