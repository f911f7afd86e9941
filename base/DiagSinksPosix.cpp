// Linux sinks of the diagnostic facility: standard error (ANSI colours on a
// terminal) and syslog in place of the event log.
#include "base/Diag.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

const char* colourFor(LogLevel level)
{
    switch (level) {
    case kLogError: return "\033[91m";    // bright red
    case kLogWarning: return "\033[95m";  // bright magenta
    case kLogInfo: return "\033[94m";     // bright blue
    default: return nullptr;
    }
}

std::mutex gEventLogMutex;
bool gSyslogOpen = false;

}  // namespace

const char* diagProgramBaseName()
{
    static const std::string name = [] {
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0)
            return std::string();
        path[n] = '\0';
        const char* slash = std::strrchr(path, '/');
        return std::string(slash != nullptr ? slash + 1 : path);
    }();
    return name.c_str();
}

void diagConsoleWrite(LogLevel level, const char* line, std::size_t length, std::uint32_t verboseFlags)
{
    const char* colour = nullptr;
    if (level != 0 && (verboseFlags & kDiagNoColour) == 0 && isatty(STDERR_FILENO))
        colour = colourFor(level);
    std::string out;
    out.reserve(length + 16);
    if (colour != nullptr)
        out += colour;
    out.append(line, length);
    if (colour != nullptr)
        out += "\033[0m";
    out += '\n';
    // One write keeps the line whole even when stderr is shared.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void diagEventLogWrite(LogLevel level, const char* line)
{
    std::lock_guard<std::mutex> lock(gEventLogMutex);
    if (!gSyslogOpen) {
        // openlog keeps the pointer: the name lives as long as the process.
        openlog(diagProgramBaseName(), LOG_PID, LOG_USER);
        gSyslogOpen = true;
    }
    const int priority = level == kLogError ? LOG_ERR : level == kLogWarning ? LOG_WARNING : LOG_INFO;
    syslog(priority, "%s", line);
}

// errno is the only last-error value here; the guard keeps it already.
std::uint32_t diagSystemLastError()
{
    return 0;
}

void diagSetSystemLastError(std::uint32_t) {}
