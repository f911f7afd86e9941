// The storage block behind the diagnostic facility and the seams to its
// sinks. Callers use diag_api.h; this header is for the facility itself,
// its platform sinks and tests.
#pragma once

#include "base/diag_api.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct DiagContext {
    char context_name[64];  // NUL-padded; 64 characters leave no terminator
    std::uint8_t loglevel;
};

struct DiagStorage {
    char tag[12];  // "DIAG STORAGE", no terminator
    std::uint32_t reserved;
    std::uint32_t verbose_flags;
    std::uint32_t loglevel;  // console level
    DiagContext contexts[kDiagContextCount];
};

// The process's block, initialised on first use (DIAG_LOG_LEVEL read once).
DiagStorage& diagStorage();

inline constexpr std::size_t kDiagLineSize = 8192;  // terminator included

// Platform sinks. The console writer gets the finished line without its
// newline; the event log gets levels 1 to 3 only.
void diagConsoleWrite(LogLevel level, const char* line, std::size_t length, std::uint32_t verboseFlags);
void diagEventLogWrite(LogLevel level, const char* line);

// A sink beside the console and the event log (the log file): it gets every
// line up to its own level, whatever the context and console levels, while
// console and event log keep getting exactly what the context levels let
// through. Lines may come from any thread.
class DiagLineSink {
public:
    virtual ~DiagLineSink();
    virtual void writeLine(LogLevel level, const char* line, std::size_t length) = 0;
};
// nullptr removes the sink. The sink must outlive its registration.
void diagSetExtraSink(DiagLineSink* sink, unsigned level);

// Base name of the running executable ("" when unknown).
const char* diagProgramBaseName();

// Tests replace the event-log sink to observe what would be recorded;
// nullptr restores the system's.
using DiagEventLogHook = void (*)(LogLevel level, const char* line);
void diagSetEventLogHook(DiagEventLogHook hook);

// The system's own last-error value beside errno (GetLastError on Windows,
// nothing more on POSIX systems).
std::uint32_t diagSystemLastError();
void diagSetSystemLastError(std::uint32_t value);

// Keeps the caller's errno and system last-error value across a diagnostic
// call, whatever the sinks do to them.
class DiagLastErrorGuard {
public:
    DiagLastErrorGuard() : errno_(errno), system_(diagSystemLastError()) {}
    ~DiagLastErrorGuard()
    {
        diagSetSystemLastError(system_);
        errno = errno_;
    }
    DiagLastErrorGuard(const DiagLastErrorGuard&) = delete;
    DiagLastErrorGuard& operator=(const DiagLastErrorGuard&) = delete;

private:
    int errno_;
    std::uint32_t system_;
};
