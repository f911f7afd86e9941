// Keeps the diagnostic facility quiet while fuzzing: nothing on the console,
// nothing in the system log.
#pragma once

#include "base/Diag.h"

inline void fuzzQuietDiagnostics()
{
    diagSetEventLogHook([](LogLevel, const char*) {});
    diagSetConsoleLevel(0);
}
