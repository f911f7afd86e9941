#include "app/BackupFile.h"

#include "base/OwnerOnlySecurity.h"
#include "base/WideText.h"
#include "base/diag_api.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

struct BackupFile::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The file this object created, whatever name it goes by.
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool temporaryNamed = true;  // the temporary name still leads to it
    bool finalNamed = false;     // it has been renamed to the final name
};

namespace {

// The C library's numbers where they say the same, so that the lines read
// as on Linux ("File exists", "No such file or directory").
ErrorCode lastError()
{
    switch (const DWORD code = GetLastError()) {
    case 0:
        return err::fromErrno(EIO);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return err::fromErrno(EEXIST);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return err::fromErrno(ENOENT);
    default:
        return static_cast<ErrorCode>(code);
    }
}

bool sameFile(HANDLE handle, const BackupFile::State& s)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle, &info) && info.dwVolumeSerialNumber == s.volume &&
           info.nFileIndexHigh == s.indexHigh && info.nFileIndexLow == s.indexLow;
}

bool markForDeletion(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Removes name only while it still leads to the file this object created.
void removeIfOurs(const std::string& name, const BackupFile::State& s)
{
    const HANDLE handle = CreateFileW(systemPathName(name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    if (sameFile(handle, s) && !markForDeletion(handle))
        LOG_ERROR_CODE(lastError(), "Cannot remove %s", name.c_str());
    CloseHandle(handle);
}

// The rename goes through the handle, so it moves exactly the file written;
// it never replaces a file that has the final name.
bool renameWithoutReplacing(HANDLE handle, const std::string& to)
{
    const std::wstring name = wideFromUtf8(to);
    const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::vector<wchar_t> full(needed + 1, L'\0');
    const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size())
        return false;
    const std::wstring ntPath = L"\\??\\" + std::wstring(full.data(), length);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (ntPath.size() + 1) * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    std::copy(ntPath.begin(), ntPath.end(), info->FileName);
    info->FileName[ntPath.size()] = L'\0';
    info->FileNameLength = static_cast<DWORD>(ntPath.size() * sizeof(WCHAR));
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

BackupFile::BackupFile(std::string path, std::string temporaryPath, std::unique_ptr<State> state, StepCheck check)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), state_(std::move(state)),
      check_(std::move(check))
{
}

ErrorCode BackupFile::checked(const char* step, ErrorCode result) const
{
    return check_ ? check_(step, result) : result;
}

std::unique_ptr<BackupFile> BackupFile::create(const std::string& path, ErrorCode& error, StepCheck check)
{
    // A taken name is refused now, before the unit is touched.
    if (GetFileAttributesW(systemPathName(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        error = err::fromErrno(EEXIST);
        return nullptr;
    }
    // Full access for the user running the program and nobody else: the
    // user data may hold credentials.
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr) {
        SetLastError(security.error());
        error = lastError();
        return nullptr;
    }
    std::random_device random;
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = path + ".tmp-";
        for (int i = 0; i < 6; ++i)
            temporary += kLetters[random() % (sizeof kLetters - 1)];
        const HANDLE handle = CreateFileW(systemPathName(temporary).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                          0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            error = lastError();
            return nullptr;
        }
        auto state = std::make_unique<State>();
        state->handle = handle;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info)) {
            error = lastError();
            markForDeletion(handle);
            CloseHandle(handle);
            return nullptr;
        }
        state->volume = info.dwVolumeSerialNumber;
        state->indexHigh = info.nFileIndexHigh;
        state->indexLow = info.nFileIndexLow;
        error = 0;
        return std::unique_ptr<BackupFile>(
            new BackupFile(path, std::move(temporary), std::move(state), std::move(check)));
    }
    error = err::fromErrno(EEXIST);
    return nullptr;
}

BackupFile::~BackupFile()
{
    State& s = *state_;
    if (s.handle != INVALID_HANDLE_VALUE) {
        // Still held: whatever name it has now, this is the file created.
        if (!kept_)
            markForDeletion(s.handle);
        CloseHandle(s.handle);
        return;
    }
    if (kept_)
        return;
    removeIfOurs(s.finalNamed ? path_ : temporaryPath_, s);
}

ErrorCode BackupFile::write(const std::uint8_t* data, std::uint32_t count)
{
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(state_->handle, data, count, &written, nullptr))
            return lastError();
        if (written == 0)
            return err::fromErrno(EIO);
        data += written;
        count -= written;
    }
    return 0;
}

ErrorCode BackupFile::keep()
{
    State& s = *state_;
    if (s.handle == INVALID_HANDLE_VALUE)
        return err::fromErrno(EBADF);
    if (const ErrorCode synced = checked("sync", FlushFileBuffers(s.handle) ? 0 : lastError()))
        return synced;
    if (!renameWithoutReplacing(s.handle, path_))
        return lastError();
    s.temporaryNamed = false;
    s.finalNamed = true;
    const HANDLE handle = s.handle;
    s.handle = INVALID_HANDLE_VALUE;
    if (const ErrorCode closed = checked("close", CloseHandle(handle) ? 0 : lastError()))
        return closed;
    kept_ = true;
    return 0;
}
