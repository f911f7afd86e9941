// Command-line parsing of the recovery utility.
#pragma once

#include "base/diag_api.h"

#include <optional>
#include <string>

using AppletTraceLevel = unsigned;

struct CommandLine {
    LogLevel logLevel = kLogWarning;
    AppletTraceLevel traceLevel = 2;  // error
    bool eraseConfig = false;
    std::string deviceName;    // empty: auto-detect
    std::string firmwareFile;  // empty: ask
    // Beyond the dialogue: the firmware file must carry a good signature by
    // a trusted key (--require-signature), checked against the trust files
    // under trustRoot (--trust-root; empty: the installation root).
    bool requireSignature = false;
    std::string trustRoot;
    bool listUnits = false;              // --list
    std::optional<std::string> logFile;  // --log-file FILE
    bool verify = false;                 // --verify
    std::optional<std::string> backupConfig;  // --backup-config FILE (with --erase-config only)
    bool listJson = false;                    // --json (with --list only)
    std::string usbPort;                      // --usb-port PATH (empty: any port)
    bool assumeYes = false;                   // --yes
    bool skipUnchanged = false;               // --skip-unchanged
    std::optional<std::string> recordFile;    // --record FILE
};

bool parseLogLevel(const char* text, LogLevel& level);
bool parseTraceLevel(const char* text, AppletTraceLevel& level);
// COM names (COM3; on Windows also \\.\COM10, any case).
bool isComPortName(const std::string& text);
// COM names; on other systems also paths under /dev/ that are character
// devices or do not exist (a file there, a pipe, is a firmware file).
bool isSerialPortName(const std::string& text);
void printUsage();

// Parses argv. When the process must end right away (help, option errors)
// the messages have been written and the exit status is returned.
std::optional<int> parseCommandLine(int argc, const char* const* argv, CommandLine& options);

// One warning line for options that the run will not use; called once the
// log levels are set.
void warnIneffectiveOptions(const CommandLine& options);
