// Line composition, hex dumps and dispatch of the diagnostic facility.
#include "base/Diag.h"

#include "base/ErrorCode.h"
#include "base/Time.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

DiagStorage gStorage = [] {
    DiagStorage s{};
    std::memcpy(s.tag, "DIAG STORAGE", sizeof s.tag);
    s.reserved = 2;
    s.verbose_flags = 0x46;
    s.loglevel = 2;
    for (DiagContext& c : s.contexts)
        c.loglevel = 3;
    std::strcpy(s.contexts[kDiagProgram].context_name, "socmend");
    std::strcpy(s.contexts[kDiagFirmware].context_name, "libfirmware");
    std::strcpy(s.contexts[kDiagCrypto].context_name, "libqv_crypto");
    return s;
}();

std::once_flag gInitOnce;
DiagEventLogHook gEventLogHook = nullptr;
std::atomic<DiagLineSink*> gExtraSink{nullptr};
std::atomic<unsigned> gExtraLevel{0};

// The whole value must be an unsigned decimal number (leading white space
// allowed); anything else counts as 0. Levels are 8 bits wide, so larger
// numbers saturate at 255.
unsigned levelFromEnvironment(const char* value)
{
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return 0;
    unsigned long long number = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        number = number * 10 + static_cast<unsigned>(*p - '0');
        if (number > 255)
            number = 256;  // keeps the loop from overflowing
    }
    if (*p != '\0')
        return 0;
    return number > 255 ? 255 : static_cast<unsigned>(number);
}

void initialise()
{
    std::call_once(gInitOnce, [] {
        if (const char* value = std::getenv("DIAG_LOG_LEVEL")) {
            const unsigned level = levelFromEnvironment(value);
            for (DiagContext& c : gStorage.contexts)
                c.loglevel = static_cast<std::uint8_t>(level);
        }
    });
}

const char* levelTag(LogLevel level)
{
    switch (level) {
    case kLogError: return "[ERR]:";
    case kLogWarning: return "[WRN]:";
    case kLogInfo: return "[INF]:";
    case kLogDebug: return "[DBG]:";
    case kLogTrace: return "[TRC]:";
    default: return "";
    }
}

// A fixed buffer that cuts whatever does not fit at its end.
class LineBuffer {
public:
    void append(const char* text, std::size_t length)
    {
        const std::size_t room = kDiagLineSize - 1 - used_;
        const std::size_t n = length < room ? length : room;
        std::memcpy(data_ + used_, text, n);
        used_ += n;
        data_[used_] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void vappendf(const char* format, va_list args)
    {
        const std::size_t room = kDiagLineSize - used_;
        const int n = std::vsnprintf(data_ + used_, room, format, args);
        if (n > 0)
            used_ += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
        data_[used_] = '\0';
    }
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        vappendf(format, args);
        va_end(args);
    }
    void stripTrailingNewlines()
    {
        while (used_ > 0 && (data_[used_ - 1] == '\n' || data_[used_ - 1] == '\r'))
            data_[--used_] = '\0';
    }
    const char* data() const { return data_; }
    std::size_t size() const { return used_; }
    std::size_t room() const { return kDiagLineSize - used_; }

private:
    char data_[kDiagLineSize] = {};
    std::size_t used_ = 0;
};

void writePrefix(LineBuffer& line, unsigned context, LogLevel level, const char* sourceFile, int lineNo)
{
    const std::uint32_t flags = gStorage.verbose_flags;
    line.append(levelTag(level));
    if (flags & kDiagTimestamp) {
        char stamp[26];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localTime(now, local) &&
            std::strftime(stamp, sizeof stamp, "[%m/%d/%Y %H:%M:%S %Z]", &local) != 0) {
            line.append(stamp);
            line.append(":");
        }
    }
    if (flags & kDiagProgramName)
        line.appendf("[%s]:", diagProgramBaseName());
    if (flags & kDiagContextName) {
        if (context < kDiagContextCount) {
            const char* name = gStorage.contexts[context].context_name;
            line.appendf("[%.*s]:", static_cast<int>(strnlen(name, 63)), name);
        } else {
            line.append("[<unregistered>]:");
        }
    }
    if (flags & kDiagSourceLine) {
        const char* file = sourceFile != nullptr ? sourceFile : "";
        if (const char* slash = std::strrchr(file, '\\'))
            file = slash + 1;
        line.appendf("[%s:%d]:", file, lineNo);
    }
    if (flags & kDiagProcessId)
        line.appendf("[%d]:", static_cast<int>(getpid()));
}

unsigned contextLevel(unsigned context)
{
    return context < kDiagContextCount ? gStorage.contexts[context].loglevel : 0;
}

void dispatch(unsigned context, LogLevel level, const LineBuffer& line)
{
    DiagLineSink* const extra = gExtraSink.load();
    // A line made only for the extra sink stays off the console and out of
    // the event log, which therefore show what they showed without it.
    if (extra == nullptr || contextLevel(context) >= level) {
        if (gStorage.loglevel >= level && line.size() > 0)
            diagConsoleWrite(level, line.data(), line.size(), gStorage.verbose_flags);
        if (level <= kLogInfo) {
            if (gEventLogHook != nullptr)
                gEventLogHook(level, line.data());
            else
                diagEventLogWrite(level, line.data());
        }
    }
    if (extra != nullptr && gExtraLevel.load() >= level)
        extra->writeLine(level, line.data(), line.size());
}

}  // namespace

DiagStorage& diagStorage()
{
    initialise();
    return gStorage;
}

DiagLineSink::~DiagLineSink() = default;

unsigned diagContextLevel(unsigned context)
{
    initialise();
    return contextLevel(context);
}

unsigned diagGateLevel(unsigned context)
{
    initialise();
    const unsigned own = contextLevel(context);
    const unsigned extra = gExtraSink.load() != nullptr ? gExtraLevel.load() : 0;
    return own > extra ? own : extra;
}

void diagSetExtraSink(DiagLineSink* sink, unsigned level)
{
    initialise();
    gExtraLevel = level;
    gExtraSink = sink;
}

void diagSetVerboseFlags(std::uint32_t set, std::uint32_t clear)
{
    initialise();
    gStorage.verbose_flags = (gStorage.verbose_flags | set) & ~clear;
}

void diagSetAllLevels(unsigned level)
{
    initialise();
    for (DiagContext& c : gStorage.contexts)
        c.loglevel = static_cast<std::uint8_t>(level > 255 ? 255 : level);
}

void diagSetConsoleLevel(unsigned level)
{
    initialise();
    gStorage.loglevel = level;
}

void diagSetEventLogHook(DiagEventLogHook hook)
{
    gEventLogHook = hook;
}

void diagLog(unsigned context, LogLevel level, const char* sourceFile, int lineNo, bool hasError,
             ErrorCode error, const char* format, ...)
{
    const DiagLastErrorGuard keepLastError;
    initialise();
    static thread_local LineBuffer line;
    line = LineBuffer{};
    writePrefix(line, context, level, sourceFile, lineNo);
    va_list args;
    va_start(args, format);
    line.vappendf(format, args);
    va_end(args);
    if (hasError) {
        line.append(": ");
        line.append(errorText(error));
    }
    line.stripTrailingNewlines();
    dispatch(context, level, line);
}

void diagLogHexDump(unsigned context, LogLevel level, const char* sourceFile, int lineNo, const char* text,
                    const void* data, std::size_t length)
{
    const DiagLastErrorGuard keepLastError;
    initialise();
    static thread_local LineBuffer line;
    line = LineBuffer{};
    writePrefix(line, context, level, sourceFile, lineNo);
    line.append(text != nullptr ? text : "");
    if (line.size() == 0 || line.data()[line.size() - 1] != '\n')
        line.append("\n");

    constexpr std::size_t kDumpLine = 77;
    const std::size_t wholeLines = line.room() > 1 ? (line.room() - 1) / kDumpLine : 0;
    const std::size_t shown = length < wholeLines * 16 ? length : wholeLines * 16;
    const auto* bytes = static_cast<const unsigned char*>(data);
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t offset = 0; offset < shown; offset += 16) {
        char out[128];
        std::size_t n = static_cast<std::size_t>(std::snprintf(out, sizeof out, "    %04zx: ", offset));
        for (std::size_t i = 0; i < 16; ++i) {
            if (offset + i < shown) {
                out[n++] = kHex[bytes[offset + i] >> 4];
                out[n++] = kHex[bytes[offset + i] & 0x0F];
                out[n++] = ' ';
            } else {
                out[n++] = ' ';
                out[n++] = ' ';
                out[n++] = ' ';
            }
            if (i == 7)
                out[n++] = ' ';
        }
        out[n++] = ' ';
        for (std::size_t i = 0; i < 16; ++i) {
            if (offset + i < shown) {
                const unsigned char c = bytes[offset + i];
                out[n++] = std::isprint(c) ? static_cast<char>(c) : '.';
            } else {
                out[n++] = ' ';
            }
        }
        out[n++] = '\n';
        line.append(out, n);
    }
    line.stripTrailingNewlines();
    dispatch(context, level, line);
}
