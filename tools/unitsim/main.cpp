// miramend-unitsim: each part of the simulated unit registers its options
// and personalities here; UnitSim does the rest.
#include "tools/unitsim/Am62Personality.h"
#include "tools/unitsim/At91Personality.h"
#include "tools/unitsim/ReplayPersonality.h"
#include "tools/unitsim/SamBaPersonalities.h"
#include "tools/unitsim/UnitSim.h"

int main(int argc, char** argv)
{
    UnitSim sim;
    const auto monitors = registerSamBaPersonalities(sim);
    registerAt91Personality(sim, monitors, argc, argv);
    const int own = registerAm62Personality(sim, argc, argv);
    registerReplayPersonality(sim, argc, argv);
    return sim.main(own, argv);
}
