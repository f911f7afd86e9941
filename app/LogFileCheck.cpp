#include "app/LogFileCheck.h"

#include "base/FileIdentity.h"
#include "base/StringHelpers.h"
#include "firmware/FirmwareFormat.h"

#include <cstddef>
#include <cstring>
#include <fstream>

namespace {

// COM3 and \\.\com3 name one port.
std::string comPortKey(const std::string& name)
{
    std::string upper = toUpper(name);
    if (upper.rfind("\\\\.\\", 0) == 0)
        upper.erase(0, 4);
    return upper;
}

bool samePortName(const std::string& a, const std::string& b)
{
    // COM names ignore case; a device path is compared as it is.
    return a == b || (isSerialPortName(a) && toUpper(a) == toUpper(b)) ||
           (isComPortName(a) && isComPortName(b) && comPortKey(a) == comPortKey(b));
}

// Whether the file begins with a firmware file's header (its magic after
// the digest).
bool beginsAsFirmwareFile(const std::string& path)
{
    constexpr std::size_t kMagicAt = offsetof(FirmwareHeader, magic);
    constexpr std::size_t kMagicSize = sizeof(FirmwareHeader::magic);
    char head[kMagicAt + kMagicSize];
    std::ifstream in(path, std::ios::binary);
    if (!in.read(head, sizeof head))
        return false;
    return std::memcmp(head + kMagicAt, kFirmwareMagic, kMagicSize) == 0;
}

}  // namespace

std::optional<std::string> logFileProblem(const CommandLine& options)
{
    if (!options.logFile)
        return std::nullopt;
    return runFileProblem(options, *options.logFile, "--log-file");
}

std::optional<std::string> runFileProblem(const CommandLine& options, const std::string& path, const char* option)
{
    const char* label = path.c_str();
    // By name first: opening a port to look at it would already change its lines.
    if (!options.deviceName.empty() && samePortName(path, options.deviceName))
        return format("Option %s: %s is the port.", option, label);
    // A COM name opens the port on Windows; device nodes elsewhere are no
    // regular files (below), while a file still to be made under /dev/shm is.
    if (isComPortName(path))
        return format("Option %s: %s is a serial port.", option, label);
    switch (pathKind(path)) {
    case PathKind::SymbolicLink:
        return format("Option %s: %s is a symbolic link; name the file it points to.", option, label);
    case PathKind::Other:
        return format("Option %s: %s is not a regular file.", option, label);
    case PathKind::Missing:
    case PathKind::Regular:
        break;
    }
    if (!options.firmwareFile.empty() && sameFile(path, options.firmwareFile))
        return format("Option %s: %s is the firmware file.", option, label);
    // Appending would spoil it for good (the firmware file left off the
    // command line, to be typed at the prompt).
    if (pathKind(path) == PathKind::Regular && beginsAsFirmwareFile(path))
        return format("Option %s: %s is a firmware file.", option, label);
    if (options.backupConfig && sameFile(path, *options.backupConfig))
        return format("Option %s: %s is the backup file.", option, label);
    return std::nullopt;
}

bool isLogFile(const CommandLine& options, const std::string& firmwareFile)
{
    return options.logFile && !firmwareFile.empty() && sameFile(*options.logFile, firmwareFile);
}

std::optional<std::string> recordFileProblem(const CommandLine& options)
{
    if (!options.recordFile)
        return std::nullopt;
    const std::string& record = *options.recordFile;
    if (options.logFile && (record == *options.logFile || sameFile(record, *options.logFile)))
        return format("Option --record: %s is the log file.", record.c_str());
    return runFileProblem(options, record, "--record");
}
