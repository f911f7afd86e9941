#include "app/ConsoleReader.h"

#include "base/WideText.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A Ctrl-C on the console ends a pending console read before the control
// handler has run; this long the reader waits to learn whether it was one.
constexpr auto kHandlerGrace = std::chrono::seconds(1);
// How long and how often interrupt() cancels a read that is just starting.
constexpr auto kCancelFor = std::chrono::seconds(2);
constexpr auto kCancelEvery = std::chrono::milliseconds(10);
// UTF-16 units per console read: as UTF-8 (three bytes each at most) they
// fit the byte buffer.
constexpr DWORD kWideChunk = 1024;

}  // namespace

ConsoleReader::ConsoleReader() = default;

ConsoleReader::~ConsoleReader() = default;

bool ConsoleReader::fill()
{
    if (interrupted_)
        return false;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return false;
    // A console gives its characters as UTF-16 whatever its code page: a
    // name typed or dropped there arrives as it shows. Pipes and files
    // give their bytes.
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    wchar_t wide[kWideChunk];
    DWORD got = 0;
    readingThread_ = GetCurrentThreadId();
    const BOOL ok = interrupted_ ? FALSE
                    : console    ? ReadConsoleW(input, wide, kWideChunk, &got, nullptr)
                                 : ReadFile(input, buffer_, sizeof buffer_, &got, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    readingThread_ = 0;
    // Ctrl-C ends a console read with nothing read.
    if (((!ok && error == ERROR_OPERATION_ABORTED) || (ok && console && got == 0)) && !interrupted_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kHandlerGrace, [this] { return interrupted_.load(); });
    }
    if (!ok || got == 0 || interrupted_)
        return false;
    if (console) {
        const std::string text = utf8FromWide(std::wstring(wide, got));
        std::copy(text.begin(), text.end(), buffer_);
        got = static_cast<DWORD>(text.size());
    }
    used_ = got;
    taken_ = 0;
    return true;
}

void ConsoleReader::resume()
{
    used_ = taken_ = 0;
    interrupted_ = false;
}

void ConsoleReader::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    wake_.notify_all();
    // The reader may be about to enter ReadFile: cancel until it has left.
    const auto deadline = std::chrono::steady_clock::now() + kCancelFor;
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned long thread = readingThread_;
        if (thread == 0)
            return;
        if (HANDLE handle = OpenThread(THREAD_TERMINATE, FALSE, thread); handle != nullptr) {
            CancelSynchronousIo(handle);
            CloseHandle(handle);
        }
        std::this_thread::sleep_for(kCancelEvery);
    }
}
