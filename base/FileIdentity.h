// Which file a name leads to: two names are one file when the system gives
// them the same identity (device and inode; volume and file index on
// Windows), whatever their spelling, links and folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class PathKind {
    Missing,       // nothing there
    Regular,       // a file
    SymbolicLink,  // a symbolic link (a reparse point on Windows), not followed
    Other,         // a folder, a device, a FIFO, a socket
};

// What path itself names; a final symbolic link is not followed.
PathKind pathKind(const std::string& path);

// The identity of the file path leads to, links followed; empty when
// nothing is there.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Whether a and b name one file: the same identity where both exist, the
// same name in the same folder where neither does (a file still to be
// made); never where only one of them exists.
bool sameFile(const std::string& a, const std::string& b);
