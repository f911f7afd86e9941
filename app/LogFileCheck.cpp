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
    const std::string& log = *options.logFile;
    const char* label = log.c_str();
    // By name first: opening a port to look at it would already change its lines.
    if (!options.deviceName.empty() && samePortName(log, options.deviceName))
        return format("Option --log-file: %s is the port.", label);
    // A COM name opens the port on Windows; device nodes elsewhere are no
    // regular files (below), while a file still to be made under /dev/shm is.
    if (isComPortName(log))
        return format("Option --log-file: %s is a serial port.", label);
    switch (pathKind(log)) {
    case PathKind::SymbolicLink:
        return format("Option --log-file: %s is a symbolic link; name the file it points to.", label);
    case PathKind::Other:
        return format("Option --log-file: %s is not a regular file.", label);
    case PathKind::Missing:
    case PathKind::Regular:
        break;
    }
    if (!options.firmwareFile.empty() && sameFile(log, options.firmwareFile))
        return format("Option --log-file: %s is the firmware file.", label);
    // Appending would spoil it for good (the firmware file left off the
    // command line, to be typed at the prompt).
    if (pathKind(log) == PathKind::Regular && beginsAsFirmwareFile(log))
        return format("Option --log-file: %s is a firmware file.", label);
    if (options.backupConfig && sameFile(log, *options.backupConfig))
        return format("Option --log-file: %s is the backup file.", label);
    return std::nullopt;
}

bool isLogFile(const CommandLine& options, const std::string& firmwareFile)
{
    return options.logFile && !firmwareFile.empty() && sameFile(*options.logFile, firmwareFile);
}
