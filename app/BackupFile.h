// A new file that receives a copy of flash contents. The bytes go to a
// temporary file in the same folder, created exclusively and readable by
// its owner only; keep() syncs and closes it and only then gives it the
// final name, without ever replacing a file of that name. So the final name
// either holds a complete copy or does not exist, whenever the run ends.
// Whatever is not kept is removed, but only while it is still the file this
// object created (same device and inode, same volume and file id on
// Windows): a name that someone else has taken meanwhile stays as it is.
#pragma once

#include "base/ErrorCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BackupFile {
public:
    // Sees the result of each step that makes the copy durable ("sync",
    // "close") before it counts, and returns the result to use: tests make a
    // step fail through it.
    using StepCheck = std::function<ErrorCode(const char* step, ErrorCode result)>;

    // Null with the system's error (EEXIST for a file that is there) when
    // the final name is taken or the temporary file cannot be created.
    static std::unique_ptr<BackupFile> create(const std::string& path, ErrorCode& error, StepCheck check = {});
    ~BackupFile();
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temporaryPath_; }
    ErrorCode write(const std::uint8_t* data, std::uint32_t count);
    // Syncs and closes the copy and gives it the final name (EEXIST when
    // that name was taken meanwhile); from then on it stays. After an error
    // nothing is kept.
    ErrorCode keep();

    struct State;

private:
    BackupFile(std::string path, std::string temporaryPath, std::unique_ptr<State> state, StepCheck check);
    ErrorCode checked(const char* step, ErrorCode result) const;

    std::string path_;
    std::string temporaryPath_;
    std::unique_ptr<State> state_;
    StepCheck check_;
    bool kept_ = false;
};
