// A new file that receives a copy of flash contents. It is created only if
// no file of that name exists (never overwriting one) and removed again
// unless the copy was completed and kept.
#pragma once

#include "base/ErrorCode.h"

#include <cstdint>
#include <memory>
#include <string>

class BackupFile {
public:
    // Null with the system's error (EEXIST for a file that is there) when
    // the file cannot be created.
    static std::unique_ptr<BackupFile> create(const std::string& path, ErrorCode& error);
    ~BackupFile();
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    const std::string& path() const { return path_; }
    ErrorCode write(const std::uint8_t* data, std::uint32_t count);
    // Flushes the file to the disk and closes it; from then on it stays.
    ErrorCode keep();

private:
    BackupFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_;
    bool kept_ = false;
};
