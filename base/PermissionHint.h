// What to tell a user whose account may not open the unit's device node.
#pragma once

#include "base/ErrorCode.h"

// The advice, one line, naming the udev rules shipped with the program and
// the group alternative.
extern const char* const kPermissionHint;

// True for EACCES and EPERM, plain or as a module-0 code.
bool isPermissionError(ErrorCode code);

// Logs the advice as one warning line; call it after the line that reported
// the failed open, so the advice follows the error it explains.
void logPermissionHint();

// Logs the advice only when code is a permission error.
void logPermissionHintFor(ErrorCode code);
