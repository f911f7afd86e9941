#include "app/LogFileCheck.h"

#include "base/FileIdentity.h"
#include "base/StringHelpers.h"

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
    if (options.backupConfig && sameFile(log, *options.backupConfig))
        return format("Option --log-file: %s is the backup file.", label);
    return std::nullopt;
}
