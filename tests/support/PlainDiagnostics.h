// Diagnostic lines as tests compare them: every context and the console at
// one level, no colours, nothing sent to the system log.
#pragma once

#include "base/Diag.h"

inline void plainDiagnostics(LogLevel level)
{
    diagSetVerboseFlags(kDiagNoColour, ~kDiagNoColour);
    diagSetAllLevels(level);
    diagSetConsoleLevel(level);
    diagSetEventLogHook([](LogLevel, const char*) {});
}
