// SamBaTty over a Win32 COM port, 115200 8N1 without flow control.
#pragma once

#include "samba/SamBaTty.h"

class SamBaTtyWindows : public SamBaTty {
public:
    SamBaTtyWindows() = default;
    ~SamBaTtyWindows() override;

    ErrorCode open(const std::string& portName) override;
    ErrorCode flushInput() override;
    ErrorCode setTimeout(std::uint32_t milliseconds) override;
    ErrorCode clearTimeout() override;
    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override;
    ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) override;
    ErrorCode readExact(void* buffer, std::size_t length) override;
    ErrorCode writeAll(const void* buffer, std::size_t length) override;

    // Pause after which readSome returns once bytes have started to flow.
    static constexpr std::uint32_t kGapMilliseconds = 100;

private:
    // Gap and total limits of the next call, in ms; 0 means none.
    struct Limits {
        std::uint32_t readGap;
        std::uint32_t readTotal;
        std::uint32_t writeTotal;
    };
    ErrorCode applyLimits(const Limits& limits);
    ErrorCode read(std::size_t& count, void* buffer, std::size_t length, const Limits& limits);
    void close();

    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));  // INVALID_HANDLE_VALUE
    std::uint32_t timeout_ = 0;  // ms, 0 = no limit
};
