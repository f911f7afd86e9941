#include "base/FileIdentity.h"

#include "base/WideText.h"

#include <windows.h>

PathKind pathKind(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(systemPathName(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PathKind::SymbolicLink;
    // Devices (COM3, NUL) are refused when the log file is opened: telling
    // them apart here would mean opening them.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Other : PathKind::Regular;
}

std::optional<FileIdentity> fileIdentity(const std::string& path)
{
    // No access asked for: the handle only reads the file's identity.
    // Backup semantics let a folder be opened too.
    HANDLE handle = CreateFileW(systemPathName(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok)
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
