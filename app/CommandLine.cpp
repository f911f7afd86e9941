#include "app/CommandLine.h"

#include "app/LogFileCheck.h"
#include "app/ProgramInfo.h"
#include "base/ConsoleText.h"
#include "base/PortPathText.h"
#include "base/StringHelpers.h"
#include "firmware/FirmwareSignature.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

struct NamedLevel {
    const char* name;
    unsigned value;
};

constexpr NamedLevel kLogLevels[] = {
    {"error", 1}, {"err", 1}, {"warning", 2}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
};

constexpr NamedLevel kTraceLevels[] = {
    {"silent", 0}, {"fatal", 1}, {"error", 2}, {"err", 2}, {"warning", 3}, {"warn", 3}, {"info", 4}, {"debug", 5},
};

template <std::size_t N>
bool lookUp(const NamedLevel (&table)[N], const char* text, unsigned& level)
{
    if (text == nullptr)
        return false;
    for (const NamedLevel& entry : table) {
        if (strcasecmp(entry.name, text) == 0) {
            level = entry.value;
            return true;
        }
    }
    return false;
}

constexpr const char* kUsage =
    "Usage:\n  %s [OPTIONS] [DEVICE] [FW_FILE]\n\nOptions:\n  -h, --help      Show this message and exit\n"
    "  -l LOGLEVEL     Set log level: error, warn (default), info, debug or trace\n"
    "  -t TRACELEVEL   Set applet trace level: silent, fatal, error (default), warn, info, debug\n"
    "  --erase-config  Full factory reset, erase all user data from device\n\nArguments:\n"
    "  DEVICE          Serial port to device in SAM-BA mode (autodetect if missing)\n"
    "  FW_FILE         Firmware file to upload to device\n";

// Options beyond the dialogue, after the usage text above and in its layout.
constexpr const char* kFurtherOptions =
    "\nFurther options:\n"
    "  --require-signature     Refuse a firmware file without a good signature by a trusted key\n"
    "  --trust-root DIR        Look for the trust files under DIR (implies --require-signature)\n"
    "  --list                  List the units in recovery mode and exit\n"
    "  --log-file FILE         Append a debug log of the run to FILE\n"
    "  --verify                Read the flash back after writing and compare it\n"
    "  --backup-config FILE    With --erase-config: save the user data to the new FILE first\n"
    "  --json                  With --list: one JSON object per unit and line, for scripts\n"
    "  --usb-port PATH         Use only the unit at USB port path PATH (e.g. 1-2.3, as --list shows)\n"
    "  --skip-unchanged        Read the flash first and erase and write only the blocks that differ\n"
    "  --yes                   Answer the recovery question (or the erase warning) with yes and leave\n"
    "                          out the final prompt; without a terminal, progress in 10 % lines\n"
    "  --record FILE           Write what was exchanged with the unit to the new FILE, for a replay\n";

#ifndef _WIN32
// A device node, or a node that is not there (the unit unplugged): the name
// was meant as the port, and failing to open it says so best.
bool namesCharacterDeviceOrNothing(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return true;
    return S_ISCHR(info.st_mode);
}
#endif

#ifdef _WIN32
constexpr const char* kAbsoluteRoot = "an absolute path with a drive letter";
#else
constexpr const char* kAbsoluteRoot = "an absolute path";
#endif

// Ends the parse after a value option's error: the message, then the usage.
int valueError(const char* format, const char* option, const char* value = "")
{
    std::fprintf(stderr, format, option, value);
    printUsage();
    return 1;
}

// An argument after DEVICE and FW_FILE: an option that came too late, or
// one argument too many.
int leftoverArgumentError(const char* arg)
{
    if (arg[0] == '-')
        std::fprintf(stderr, "Option %s: options must come before DEVICE and FW_FILE.\n", arg);
    else
        std::fprintf(stderr, "Argument %s: only DEVICE and FW_FILE may follow the options.\n", arg);
    printUsage();
    return 1;
}

}  // namespace

bool parseLogLevel(const char* text, LogLevel& level)
{
    return lookUp(kLogLevels, text, level);
}

bool parseTraceLevel(const char* text, AppletTraceLevel& level)
{
    return lookUp(kTraceLevels, text, level);
}

bool isComPortName(const std::string& text)
{
    std::string upper = toUpper(text);
#ifdef _WIN32
    // The device namespace's spelling, the usual one for COM10 and above.
    if (upper.rfind("\\\\.\\", 0) == 0)
        upper.erase(0, 4);
#endif
    if (upper.size() >= 3 && upper.compare(0, 3, "COM") == 0) {
        std::uint32_t number = 0;
        return parseNumber(number, std::string_view(upper).substr(3), 10);
    }
    return false;
}

bool isSerialPortName(const std::string& text)
{
    if (isComPortName(text))
        return true;
#ifndef _WIN32
    // Device nodes name serial ports on this platform; files under /dev/
    // (/dev/shm/fw.bin, /dev/fd/63 of a pipe) are firmware files.
    return text.rfind("/dev/", 0) == 0 && namesCharacterDeviceOrNothing(text);
#else
    return false;
#endif
}

void printUsage()
{
    std::fprintf(stderr, "\n%s %s, %s\n\n", programName, programVersion().c_str(), buildDate());
    std::fprintf(stderr, kUsage, programName);
    std::fputs(kFurtherOptions, stderr);
}

std::optional<int> parseCommandLine(int argc, const char* const* argv, CommandLine& options)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            printUsage();
            return 0;
        }
        if (std::strcmp(arg, "--erase-config") == 0) {
            options.eraseConfig = true;
            continue;
        }
        if (std::strcmp(arg, "--require-signature") == 0) {
            options.requireSignature = true;
            continue;
        }
        if (std::strcmp(arg, "--list") == 0) {
            options.listUnits = true;
            continue;
        }
        if (std::strcmp(arg, "--verify") == 0) {
            options.verify = true;
            continue;
        }
        if (std::strcmp(arg, "--json") == 0) {
            options.listJson = true;
            continue;
        }
        if (std::strcmp(arg, "--skip-unchanged") == 0) {
            options.skipUnchanged = true;
            continue;
        }
        if (std::strcmp(arg, "--yes") == 0) {
            options.assumeYes = true;
            continue;
        }
        const bool isLog = std::strcmp(arg, "-l") == 0;
        const bool isTrace = std::strcmp(arg, "-t") == 0;
        const bool isTrustRoot = std::strcmp(arg, "--trust-root") == 0;
        const bool isLogFile = std::strcmp(arg, "--log-file") == 0;
        const bool isBackup = std::strcmp(arg, "--backup-config") == 0;
        const bool isUsbPort = std::strcmp(arg, "--usb-port") == 0;
        const bool isRecord = std::strcmp(arg, "--record") == 0;
        if (isLog || isTrace || isTrustRoot || isLogFile || isBackup || isUsbPort || isRecord) {
            if (i + 1 >= argc)
                return valueError("Missing argument for %s.\n", arg);
            const char* value = argv[i + 1];
            bool ok = false;
            if (isLogFile) {
                // Opened once the command line is read; failing to is an option error too.
                options.logFile = value;
                ok = true;
            } else if (isBackup) {
                // Created once the command line is read, before the unit is looked for.
                ok = value[0] != '\0';
                if (ok)
                    options.backupConfig = value;
            } else if (isRecord) {
                // Created once the command line is read, like the log file.
                ok = value[0] != '\0';
                if (ok)
                    options.recordFile = value;
            } else if (isUsbPort) {
                ok = isUsbPortPath(value);
                if (ok)
                    options.usbPort = value;
            } else if (isTrustRoot) {
                // An empty folder name would silently mean the installation root.
                ok = value[0] != '\0';
                // A relative one would be found wherever the run starts,
                // where anyone may have put trust files of their own.
                if (ok && !FirmwareSignature::isAbsoluteTrustRoot(value)) {
                    std::fprintf(stderr, "The trust root must be %s: %s\n", kAbsoluteRoot, value);
                    printUsage();
                    return 1;
                }
                if (ok) {
                    options.trustRoot = value;
                    options.requireSignature = true;
                }
            } else {
                ok = isLog ? parseLogLevel(value, options.logLevel) : parseTraceLevel(value, options.traceLevel);
            }
            if (!ok)
                return valueError("Invalid argument for %s: %s\n", arg, value);
            ++i;
            continue;
        }
        std::fprintf(stderr, "Invalid option: %.*s\n", static_cast<int>(std::strlen(arg)), arg);
        return 1;
    }
    if (i < argc && isSerialPortName(argv[i]))
        options.deviceName = argv[i++];
    // An option typed after the arguments (or one argument too many) would
    // otherwise be dropped without a word: --require-signature among them.
    if (i < argc && argv[i][0] != '-')
        options.firmwareFile = argv[i++];
    if (i < argc)
        return leftoverArgumentError(argv[i]);
    // A backup only makes sense before the erase it protects against.
    if (options.backupConfig && !options.eraseConfig) {
        std::fputs("Option --backup-config needs --erase-config.\n", stderr);
        printUsage();
        return 1;
    }
    if (options.listJson && !options.listUnits) {
        std::fputs("Option --json needs --list.\n", stderr);
        printUsage();
        return 1;
    }
    if (options.requireSignature && options.trustRoot.empty() &&
        !FirmwareSignature::isAbsoluteTrustRoot(FirmwareSignature::defaultTrustRoot())) {
        std::fprintf(stderr, "The trust root built into this program is not %s: %s\n", kAbsoluteRoot,
                     FirmwareSignature::defaultTrustRoot());
        return 1;
    }
    // Two ways of naming the unit that could name two units.
    if (!options.deviceName.empty() && !options.usbPort.empty()) {
        std::fputs("Option --usb-port cannot be used with a DEVICE.\n", stderr);
        printUsage();
        return 1;
    }
    if (const std::optional<std::string> problem = logFileProblem(options)) {
        printText(stderr, *problem + "\n");
        printUsage();
        return 1;
    }
    if (const std::optional<std::string> problem = recordFileProblem(options)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        printUsage();
        return 1;
    }
    return std::nullopt;
}

void warnIneffectiveOptions(const CommandLine& options)
{
    if (options.eraseConfig && options.requireSignature)
        DIAG_AT(kDiagProgram, kLogWarning,
                "%s has no effect with --erase-config: no firmware file is written, so no signature is checked",
                options.trustRoot.empty() ? "--require-signature" : "--trust-root");
    if (options.eraseConfig && options.skipUnchanged)
        DIAG_AT(kDiagProgram, kLogWarning,
                "--skip-unchanged has no effect with --erase-config: a factory reset erases the whole slot");
}
