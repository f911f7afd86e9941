// The whole AT91 unit as a simulator personality ("at91"): the controller
// kind chooses the standard or the secure monitor, and the unit model
// (registers, applets, flash file) sits behind it.
#pragma once

#include "tools/unitsim/SamBaPersonalities.h"

#include <memory>

class UnitSim;

// monitors: the monitors' settings (registerSamBaPersonalities). With the
// command line, "--usb-tty NAME -- COMMAND ..." can run the command and
// restart behind umockdev's preload library.
void registerAt91Personality(UnitSim& sim, std::shared_ptr<const SamBaMonitorSettings> monitors, int argc = 0,
                             char** argv = nullptr);
