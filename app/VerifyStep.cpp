#include "app/VerifyStep.h"

#include "app/PlanVerifier.h"
#include "app/ProgressDisplay.h"

#include <cstdio>

namespace {

constexpr const char* kVerifyStopped =
    "\nVerification stopped on user request (Ctrl-C). The flash of the unit has been\n"
    "written but not checked to the end.\n";

}  // namespace

bool VerifyStep::run(Hardware& hardware, FlashPlan& plan, ProgressStyle style, StopCheck stop)
{
    ProgressDisplay progress(PlanVerifier::bytesToCheck(plan), "Verifying data", style);
    PlanVerifier verifier(hardware, progress.areaCallback(), std::move(stop));
    const bool same = verifier.verify(plan);
    stopped_ = !same && verifier.stopped();
    if (stopped_) {
        std::fputs(kVerifyStopped, stdout);
        std::fflush(stdout);
    }
    return same;
}
