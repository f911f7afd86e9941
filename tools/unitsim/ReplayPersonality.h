// --replay FILE -- COMMAND: plays the unit's side of a run's record
// (--record) to the command, which runs its real serial code against a
// pseudo-terminal. The first request that differs from the record ends the
// replay with a report.
#pragma once

class UnitSim;

void registerReplayPersonality(UnitSim& sim, int argc, char** argv);

// The simulator's exit status when the host left the record.
inline constexpr int kReplayDivergedStatus = 3;
