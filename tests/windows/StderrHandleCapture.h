// Points the process's standard error handle, which the diagnostic console
// writer uses, at a temporary file while alive.
#pragma once

#include <windows.h>

#include <string>

class StderrHandleCapture {
public:
    StderrHandleCapture()
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        GetTempFileNameA(dir, "dia", 0, path_);
        file_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_ERROR_HANDLE, file_);
    }
    ~StderrHandleCapture()
    {
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        CloseHandle(file_);
    }
    StderrHandleCapture(const StderrHandleCapture&) = delete;
    StderrHandleCapture& operator=(const StderrHandleCapture&) = delete;

    std::string text() const
    {
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        std::string out;
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(file_, buffer, sizeof buffer, &n, nullptr) && n > 0)
            out.append(buffer, n);
        return out;
    }

private:
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = nullptr;
};
