// The am62 personality of miramend-unitsim: an AM62 unit on an emulated USB
// bus, with a command run inside that USB world:
//   miramend-unitsim --personality am62 [unit options] -- COMMAND ...
#pragma once

class UnitSim;

// Registers the options and the personality. Returns how many of the
// arguments belong to the simulator; the words after "--" are the command.
int registerAm62Personality(UnitSim& sim, int argc, char** argv);
