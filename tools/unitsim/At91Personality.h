// The whole AT91 unit as a simulator personality ("at91"): the controller
// kind chooses the standard or the secure monitor, and the unit model
// (registers, applets, flash file) sits behind it.
#pragma once

class UnitSim;

void registerAt91Personality(UnitSim& sim);
// With the command line, so that "--usb-tty NAME -- COMMAND ..." can run the
// command and restart behind umockdev's preload library.
void registerAt91Personality(UnitSim& sim, int argc, char** argv);
