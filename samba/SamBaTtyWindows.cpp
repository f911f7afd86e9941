/*
 * Drives a COM port with blocking Win32 calls and lets the driver keep the time limits. open()
 * stores the handle only after the line settings were accepted, and the other methods work on that
 * handle. setTimeout merely records a number; each read or write turns it into COMMTIMEOUTS
 * through applyLimits just before its call. A call that runs out of time succeeds with a smaller
 * count, which the callers compare with what they asked for.
 */
#include "samba/SamBaTtyWindows.h"

#include "base/diag_api.h"

#include <windows.h>

namespace {

ErrorCode lastError()
{
    // Must be called before CloseHandle, which may replace the thread's last error.
    return static_cast<ErrorCode>(GetLastError());
}

HANDLE openPort(const std::string& name)
{
    // The share mode of 0 makes the port exclusive. Without the overlapped flag ReadFile and
    // WriteFile block until they are done or a limit of applyLimits ends them.
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// ReadFile and WriteFile take 32-bit lengths.
DWORD clampLength(std::size_t length)
{
    // A longer request is cut to MAXDWORD bytes, and the count that comes back tells the caller
    // how many were moved.
    return length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
}

}  // namespace

bool isPortInUseError(ErrorCode code)
{
    // A COM port opens without sharing; one that is already open answers
    // with one of these.
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

SamBaTtyWindows::~SamBaTtyWindows()
{
    close();
}

void SamBaTtyWindows::close()
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

ErrorCode SamBaTtyWindows::open(const std::string& portName)
{
    close();
    HANDLE handle = openPort(portName);
    if (handle == INVALID_HANDLE_VALUE) {
        // COM10 and above are reachable only through the device namespace.
        handle = openPort("\\\\.\\" + portName);
        // The error reported is that of the second attempt.
        if (handle == INVALID_HANDLE_VALUE)
            return lastError();
    }
    DCB settings{};
    // GetCommState needs the structure's size filled in beforehand.
    settings.DCBlength = sizeof settings;
    if (!GetCommState(handle, &settings)) {
        const ErrorCode error = lastError();
        CloseHandle(handle);
        return error;
    }
    // The DCB holds the port's current settings, so fields not set below keep what the driver
    // reported.
    settings.BaudRate = CBR_115200;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.fParity = FALSE;
    settings.StopBits = ONESTOPBIT;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_DISABLE;
    settings.fRtsControl = RTS_CONTROL_DISABLE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fNull = FALSE;
    // If this were TRUE, a line error would stop further reads and writes until ClearCommError is
    // called.
    settings.fAbortOnError = FALSE;
    if (!SetCommState(handle, &settings)) {
        const ErrorCode error = lastError();
        CloseHandle(handle);
        return error;
    }
    handle_ = handle;
    return 0;
}

ErrorCode SamBaTtyWindows::flushInput()
{
    // Clears the input buffer and ends reads still pending; output is not touched.
    if (!PurgeComm(handle_, PURGE_RXCLEAR | PURGE_RXABORT))
        return lastError();
    return 0;
}

ErrorCode SamBaTtyWindows::setTimeout(std::uint32_t milliseconds)
{
    timeout_ = milliseconds;
    return 0;
}

ErrorCode SamBaTtyWindows::clearTimeout()
{
    timeout_ = 0;
    return 0;
}

ErrorCode SamBaTtyWindows::applyLimits(const Limits& limits)
{
    COMMTIMEOUTS timeouts{};
    // The gap is timed between two bytes, so it does not run before the first one. The multipliers
    // are 0, which makes the total limits independent of the length; a constant of 0 then means no
    // total limit.
    timeouts.ReadIntervalTimeout = limits.readGap;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = limits.readTotal;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = limits.writeTotal;
    if (!SetCommTimeouts(handle_, &timeouts))
        return lastError();
    return 0;
}

ErrorCode SamBaTtyWindows::read(std::size_t& count, void* buffer, std::size_t length, const Limits& limits)
{
    count = 0;
    if (const ErrorCode error = applyLimits(limits); error != 0)
        return error;
    DWORD got = 0;
    // A timeout is not a failure of ReadFile: it returns success with got below length, possibly
    // 0.
    if (!ReadFile(handle_, buffer, clampLength(length), &got, nullptr))
        return lastError();
    count = got;
    if (count > 0)
        LOG_HEXDUMP("Read from device (maybe truncated)", buffer, count);
    return 0;
}

ErrorCode SamBaTtyWindows::readSome(std::size_t& count, void* buffer, std::size_t maxCount)
{
    count = 0;
    if (maxCount == 0)
        return 0;
    // With timeout_ at 2000, silence ends the read after 2 s with count 0; once bytes flow, a
    // pause of 100 ms ends it with what has come.
    const ErrorCode error = read(count, buffer, maxCount, {kGapMilliseconds, timeout_, 0});
    if (error != 0)
        return error;
    return count > 0 ? 0 : err::samba::kTimeout;
}

ErrorCode SamBaTtyWindows::readExact(void* buffer, std::size_t length)
{
    std::size_t count = 0;
    // No gap limit here: a pause inside the data must not cut an exact read short while total time
    // remains.
    const ErrorCode error = read(count, buffer, length, {0, timeout_, 0});
    if (error != 0)
        return error;
    return count < length ? err::samba::kTimeout : 0;
}

ErrorCode SamBaTtyWindows::writeSome(std::size_t& count, const void* buffer, std::size_t length)
{
    count = 0;
    // The limits belong to the handle, so they are set anew here; the read limits this clears are
    // set again by the next read.
    if (const ErrorCode error = applyLimits({0, 0, timeout_}); error != 0)
        return error;
    DWORD sent = 0;
    if (!WriteFile(handle_, buffer, clampLength(length), &sent, nullptr))
        return lastError();
    count = sent;
    if (count > 0)
        LOG_HEXDUMP("Sent to device (maybe truncated)", buffer, count);
    return 0;
}

ErrorCode SamBaTtyWindows::writeAll(const void* buffer, std::size_t length)
{
    std::size_t count = 0;
    const ErrorCode result = writeSome(count, buffer, length);
    if (result != 0)
        return result;
    // WriteFile also succeeds when its time runs out, so the short count is what shows it.
    return count < length ? err::samba::kTimeout : 0;
}
