// The file named by --log-file against what it must never be: the log is
// appended to whatever the name leads to, before the firmware file is read
// and while the port and the backup are in use.
#pragma once

#include "app/CommandLine.h"

#include <optional>
#include <string>

// The reason options.logFile cannot take the log, as one line for the
// operator; empty when it can. Looks at names only: nothing is opened.
std::optional<std::string> logFileProblem(const CommandLine& options);
