// The standard and the secure SAM-BA monitor as simulator personalities,
// with their options.
#pragma once

#include "tools/unitsim/SecureMonitor.h"
#include "tools/unitsim/StandardMonitor.h"

#include <memory>

class UnitSim;

// The monitors' settings from the command line; every personality that runs
// one of the monitors takes them from here.
struct SamBaMonitorSettings {
    StandardMonitor::Settings standard;
    SecureMonitor::Settings secure;

    // The settings with the simulator's USB model applied.
    StandardMonitor::Settings standardFor(const UnitSim& sim) const;
    SecureMonitor::Settings secureFor(const UnitSim& sim) const;
};

// Registers the options and the two personalities; the settings fill in as
// the command line is parsed.
std::shared_ptr<const SamBaMonitorSettings> registerSamBaPersonalities(UnitSim& sim);
