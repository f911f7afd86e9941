// The diagnostic facility: one line per report, tagged by level, written to
// standard error and copied to the system log for errors, warnings and notes.
#pragma once

#include "base/ErrorCode.h"

#include <cstddef>
#include <cstdint>

using LogLevel = unsigned;

inline constexpr LogLevel kLogError = 1;
inline constexpr LogLevel kLogWarning = 2;
inline constexpr LogLevel kLogInfo = 3;
inline constexpr LogLevel kLogDebug = 4;
inline constexpr LogLevel kLogTrace = 5;

// Context slots. 0 is the program's own; the firmware reader and the crypto
// wrappers have theirs.
inline constexpr unsigned kDiagContextCount = 142;
inline constexpr unsigned kDiagProgram = 0;
inline constexpr unsigned kDiagFirmware = 47;
inline constexpr unsigned kDiagCrypto = 59;

// verbose_flags bits: parts of the line prefix.
inline constexpr std::uint32_t kDiagTimestamp = 0x01;
inline constexpr std::uint32_t kDiagContextName = 0x02;
inline constexpr std::uint32_t kDiagSourceLine = 0x04;
inline constexpr std::uint32_t kDiagProcessId = 0x08;
inline constexpr std::uint32_t kDiagNoColour = 0x10;
inline constexpr std::uint32_t kDiagProgramName = 0x40;

void diagLog(unsigned context, LogLevel level, const char* sourceFile, int line, bool hasError,
             ErrorCode error, const char* format, ...) __attribute__((format(printf, 7, 8)));
void diagLogHexDump(unsigned context, LogLevel level, const char* sourceFile, int line,
                    const char* text, const void* data, std::size_t length);
void diagSetVerboseFlags(std::uint32_t set, std::uint32_t clear);
void diagSetAllLevels(unsigned level);
void diagSetConsoleLevel(unsigned level);

// Level of a context (0 for an index beyond the table).
unsigned diagContextLevel(unsigned context);
// Level up to which lines of a context are made: the context's own, or that
// of an extra sink (the log file) when higher. Callers test it before
// formatting anything: see the DIAG_* macros.
unsigned diagGateLevel(unsigned context);
inline bool diagEnabled(unsigned context, LogLevel level) { return diagGateLevel(context) >= level; }

// Bare file name of a __FILE__ path, resolved at compile time.
constexpr const char* diagBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

#define DIAG_AT(context, level, ...)                                                       \
    do {                                                                                   \
        if (diagEnabled((context), (level))) {                                             \
            constexpr const char* diagFile_ = diagBaseName(__FILE__);                      \
            diagLog((context), (level), diagFile_, __LINE__, false, 0, __VA_ARGS__);       \
        }                                                                                  \
    } while (0)

#define DIAG_AT_ERR(context, level, code, ...)                                             \
    do {                                                                                   \
        if (diagEnabled((context), (level))) {                                             \
            constexpr const char* diagFile_ = diagBaseName(__FILE__);                      \
            diagLog((context), (level), diagFile_, __LINE__, true, (code), __VA_ARGS__);   \
        }                                                                                  \
    } while (0)

#define DIAG_HEXDUMP(context, level, text, data, length)                                   \
    do {                                                                                   \
        if (diagEnabled((context), (level))) {                                             \
            constexpr const char* diagFile_ = diagBaseName(__FILE__);                      \
            diagLogHexDump((context), (level), diagFile_, __LINE__, (text), (data), (length)); \
        }                                                                                  \
    } while (0)

// The program's own context (0).
#define LOG_ERROR(...) DIAG_AT(kDiagProgram, kLogError, __VA_ARGS__)
#define LOG_ERROR_CODE(code, ...) DIAG_AT_ERR(kDiagProgram, kLogError, (code), __VA_ARGS__)
#define LOG_WARNING(...) DIAG_AT(kDiagProgram, kLogWarning, __VA_ARGS__)
#define LOG_WARNING_CODE(code, ...) DIAG_AT_ERR(kDiagProgram, kLogWarning, (code), __VA_ARGS__)
#define LOG_INFO(...) DIAG_AT(kDiagProgram, kLogInfo, __VA_ARGS__)
#define LOG_DEBUG(...) DIAG_AT(kDiagProgram, kLogDebug, __VA_ARGS__)
#define LOG_DEBUG_CODE(code, ...) DIAG_AT_ERR(kDiagProgram, kLogDebug, (code), __VA_ARGS__)
#define LOG_TRACE(...) DIAG_AT(kDiagProgram, kLogTrace, __VA_ARGS__)
#define LOG_HEXDUMP(text, data, length) DIAG_HEXDUMP(kDiagProgram, kLogTrace, (text), (data), (length))
