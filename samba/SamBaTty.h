// Byte channel to a SAM-BA monitor with a per-call timeout. The monitor
// protocols talk only to this interface.
#pragma once

#include "base/ErrorCode.h"

#include <cstddef>
#include <cstdint>
#include <string>

class SamBaTty {
public:
    virtual ~SamBaTty() = default;

    virtual ErrorCode open(const std::string& portName) = 0;
    // Drops whatever has been received and not yet read.
    virtual ErrorCode flushInput() = 0;
    // Timeout in ms for the following reads and writes; 0 waits without limit.
    virtual ErrorCode setTimeout(std::uint32_t milliseconds) = 0;
    virtual ErrorCode clearTimeout() = 0;
    // Returns once maxCount bytes came, after a 100 ms gap once bytes flow, or
    // at the timeout. err::samba::kTimeout when no byte came (0 for maxCount 0).
    virtual ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) = 0;
    // One write; a short write is not an error.
    virtual ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) = 0;
    // All length bytes within the timeout, else err::samba::kTimeout (the bytes
    // that came stay in the buffer).
    virtual ErrorCode readExact(void* buffer, std::size_t length) = 0;
    // writeSome, then err::samba::kTimeout when it was short.
    virtual ErrorCode writeAll(const void* buffer, std::size_t length) = 0;

protected:
    SamBaTty() = default;
    SamBaTty(const SamBaTty&) = delete;
    SamBaTty& operator=(const SamBaTty&) = delete;
};

// True for the platform's error of an open that found the port held by
// another program (ModemManager, a terminal program, a second miramend).
bool isPortInUseError(ErrorCode code);
