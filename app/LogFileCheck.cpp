#include "app/LogFileCheck.h"

#include "base/FileIdentity.h"
#include "base/StringHelpers.h"

namespace {

bool samePortName(const std::string& a, const std::string& b)
{
    // COM names ignore case; a device path is compared as it is.
    return a == b || (isSerialPortName(a) && toUpper(a) == toUpper(b));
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
    if (toUpper(path).rfind("COM", 0) == 0 && isSerialPortName(path))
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
    if (options.backupConfig && sameFile(path, *options.backupConfig))
        return format("Option %s: %s is the backup file.", option, label);
    return std::nullopt;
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
