// Collects the diagnostic lines written while alive, at debug level.
#pragma once

#include "base/Diag.h"
#include "tests/support/StderrCapture.h"

#include <algorithm>
#include <string>

class LogCapture {
public:
    LogCapture()
    {
        diagSetAllLevels(kLogDebug);
        diagSetConsoleLevel(kLogDebug);
        diagSetVerboseFlags(kDiagNoColour, kDiagTimestamp | kDiagContextName | kDiagSourceLine | kDiagProcessId |
                                               kDiagProgramName);
        diagSetEventLogHook([](LogLevel, const char*) {});
    }
    ~LogCapture()
    {
        diagSetAllLevels(kLogError);
        diagSetConsoleLevel(kLogError);
    }

    std::string text() { return capture_.text(); }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
    std::size_t count(const std::string& line)
    {
        const std::string all = text();
        std::size_t n = 0;
        for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }

private:
    StderrCapture capture_;
};
