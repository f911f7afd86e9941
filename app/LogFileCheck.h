// The file named by --log-file against what it must never be: the log is
// appended to whatever the name leads to, before the firmware file is read
// and while the port and the backup are in use.
#pragma once

#include "app/CommandLine.h"

#include <optional>
#include <string>

// The reason options.logFile cannot take the log, as one line for the
// operator; empty when it can. Looks at names, and at the first bytes of an
// existing regular file (one that begins as a firmware file does is one
// forgotten on the command line); nothing is written.
std::optional<std::string> logFileProblem(const CommandLine& options);

// Whether a firmware file named once the run is under way (at the prompt)
// is the log file this run appends to.
bool isLogFile(const CommandLine& options, const std::string& firmwareFile);
// The same for any other file the run writes of its own (option names it,
// e.g. "--record"): the texts name that option.
std::optional<std::string> runFileProblem(const CommandLine& options, const std::string& path, const char* option);
// The reason options.recordFile cannot take the record (that file's
// problems, or it is the log file); empty when it can.
std::optional<std::string> recordFileProblem(const CommandLine& options);
