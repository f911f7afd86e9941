#include "base/DiagFileSink.h"

#include "base/Time.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#ifdef _WIN32
#include "base/OwnerOnlySecurity.h"
#include "base/WideText.h"

#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Only a regular file takes the log: a FIFO, a device or a folder would
// swallow it, block the run or be the port itself. The option check has
// named the reason already; this is for a file swapped in after it.
constexpr ErrorCode kNotAFile = err::fromErrno(EINVAL);

// "2026-10-07 13:45:12.345 " in local time; milliseconds tell the
// timeouts of a transfer apart.
std::string stamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    char text[48] = "unknown time";
    if (localTime(seconds, local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d ", text, static_cast<int>(millis));
    return out;
}

std::string dateTime(bool utc)
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "unknown";
    if (utc ? utcTime(now, parts) : localTime(now, parts))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

#ifdef _WIN32
namespace {

// The C library's numbers for what the existing callers tell apart; any
// other failure stays the system's own error number.
ErrorCode fromWindowsError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return err::fromErrno(ENOENT);
    case ERROR_ACCESS_DENIED:
        return err::fromErrno(EACCES);
    default:
        return static_cast<ErrorCode>(error);
    }
}

}  // namespace

// Append-only and, when new, open to its owner only (the log holds serial
// numbers and paths). A reparse point (a symbolic link, a junction) is
// opened as itself and refused, never followed; so is a device or a pipe.
std::FILE* openAppendOnly(const std::string& path, ErrorCode& error)
{
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr) {
        error = fromWindowsError(security.error());
        return nullptr;
    }
    HANDLE handle = CreateFileW(systemPathName(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(), OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = fromWindowsError(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        error = kNotAFile;
        return nullptr;
    }
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        error = err::fromErrno(errno != 0 ? errno : EINVAL);
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "a");
    if (file == nullptr) {
        error = err::fromErrno(errno != 0 ? errno : EINVAL);
        ::_close(fd);
    }
    return file;
}
#else
// Append-only and created readable by the owner only (the log holds serial
// numbers and paths). A final symbolic link is not followed (ELOOP), and
// whatever is not a regular file is refused after the open: O_NONBLOCK
// keeps the open of a FIFO without a reader from waiting for one.
std::FILE* openAppendOnly(const std::string& path, ErrorCode& error)
{
    errno = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = err::fromErrno(errno != 0 ? errno : EINVAL);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = kNotAFile;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    errno = 0;
    std::FILE* file = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "a");
    if (file == nullptr) {
        error = err::fromErrno(errno != 0 ? errno : EINVAL);
        ::close(fd);
    }
    return file;
}
#endif

std::unique_ptr<DiagFileSink> DiagFileSink::open(const std::string& path, ErrorCode& error)
{
    std::FILE* file = openAppendOnly(path, error);
    if (file == nullptr)
        return nullptr;
    error = 0;
    return std::unique_ptr<DiagFileSink>(new DiagFileSink(file));
}

DiagFileSink::~DiagFileSink()
{
    if (attached_)
        diagSetExtraSink(nullptr, 0);
    std::fclose(file_);
}

void DiagFileSink::writeHeader(const std::string& program, const std::string& commandLine, const std::string& system)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "\n==== %s: run started %s (UTC %s) ====\nCommand line: %s\nOperating system: %s\n",
                 program.c_str(), dateTime(false).c_str(), dateTime(true).c_str(), commandLine.c_str(),
                 system.c_str());
    std::fflush(file_);
}

void DiagFileSink::attach(unsigned level)
{
    attached_ = true;
    diagSetExtraSink(this, level);
}

void DiagFileSink::note(const std::string& text)
{
    writeStamped(text.data(), text.size());
}

void DiagFileSink::writeLine(LogLevel, const char* line, std::size_t length)
{
    writeStamped(line, length);
}

void DiagFileSink::writeStamped(const char* text, std::size_t length)
{
    std::string out = stamp();
    out.append(text, length);
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    // Flushed line by line: the file is what support gets after a crash too.
    std::fwrite(out.data(), 1, out.size(), file_);
    std::fflush(file_);
}

std::string commandLineText(int argc, const char* const* argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i] != nullptr ? argv[i] : "";
        if (i > 0)
            text += ' ';
        if (!word.empty() && word.find_first_of(" \t\"'") == std::string::npos) {
            text += word;
            continue;
        }
        text += '"';
        for (char c : word) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text;
}
