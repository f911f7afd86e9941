// The standard and the secure SAM-BA monitor as simulator personalities,
// with their options.
#pragma once

class UnitSim;

void registerSamBaPersonalities(UnitSim& sim);
