// Windows sinks of the diagnostic facility: the console (with text
// attributes), the debugger output and the event log.
#include "base/Diag.h"

#include <windows.h>

#include <psapi.h>

#include <mutex>
#include <string>

namespace {

// Console character attributes by level; 0 leaves the colour alone.
WORD colourFor(LogLevel level)
{
    switch (level) {
    case kLogError: return FOREGROUND_RED | FOREGROUND_INTENSITY;                    // 0x0C
    case kLogWarning: return FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY;  // 0x0D
    case kLogInfo: return FOREGROUND_BLUE | FOREGROUND_INTENSITY;                    // 0x09
    default: return 0;
    }
}

WORD eventTypeFor(LogLevel level)
{
    switch (level) {
    case kLogError: return EVENTLOG_ERROR_TYPE;
    case kLogWarning: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
    }
}

// Both stay open until the process ends.
std::once_flag gMutexOnce;
HANDLE gEventLogMutex = nullptr;
HANDLE gEventSource = nullptr;

// Releases the event-log mutex however the writer leaves.
class MutexHold {
public:
    explicit MutexHold(HANDLE mutex) : mutex_(mutex)
    {
        held_ = mutex_ != nullptr && WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0;
    }
    ~MutexHold()
    {
        if (held_)
            ReleaseMutex(mutex_);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    bool held() const { return held_; }

private:
    HANDLE mutex_;
    bool held_ = false;
};

}  // namespace

const char* diagProgramBaseName()
{
    static const std::string name = [] {
        char buffer[MAX_PATH + 1] = {};
        const DWORD n = GetModuleBaseNameA(GetCurrentProcess(), nullptr, buffer, MAX_PATH);
        return std::string(buffer, n);
    }();
    return name.c_str();
}

void diagConsoleWrite(LogLevel level, const char* line, std::size_t length, std::uint32_t verboseFlags)
{
    std::string out(line, length);
    out += '\n';
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    const WORD colour = colourFor(level);
    const bool wantColour = colour != 0 && (verboseFlags & kDiagNoColour) == 0 && error != nullptr &&
                            error != INVALID_HANDLE_VALUE && GetFileType(error) == FILE_TYPE_CHAR;

    OutputDebugStringA(out.c_str());

    // Colour only where the previous attributes can be put back afterwards.
    CONSOLE_SCREEN_BUFFER_INFO previous{};
    const bool coloured = wantColour && GetConsoleScreenBufferInfo(error, &previous) != 0 &&
                          SetConsoleTextAttribute(error, colour) != 0;
    DWORD written = 0;
    // One unbuffered write keeps the line whole.
    WriteFile(error, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    if (coloured)
        SetConsoleTextAttribute(error, previous.wAttributes);
}

void diagEventLogWrite(LogLevel level, const char* line)
{
    std::call_once(gMutexOnce, [] { gEventLogMutex = CreateMutexA(nullptr, FALSE, nullptr); });
    const MutexHold hold(gEventLogMutex);
    if (!hold.held())
        return;
    if (gEventSource == nullptr) {
        // A failed registration drops only this record; the next one retries.
        gEventSource = RegisterEventSourceA(nullptr, diagProgramBaseName());
        if (gEventSource == nullptr)
            return;
    }
    const char* strings[] = {line};
    ReportEventA(gEventSource, eventTypeFor(level), 0, static_cast<DWORD>(level), nullptr, 1, 0, strings, nullptr);
}

std::uint32_t diagSystemLastError()
{
    return GetLastError();
}

void diagSetSystemLastError(std::uint32_t value)
{
    SetLastError(value);
}
