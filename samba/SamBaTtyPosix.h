// SamBaTty over a POSIX serial device (termios), raw 115200 8N1.
#pragma once

#include "samba/SamBaTty.h"

class SamBaTtyPosix : public SamBaTty {
public:
    SamBaTtyPosix() = default;
    ~SamBaTtyPosix() override;

    ErrorCode open(const std::string& portName) override;
    ErrorCode flushInput() override;
    ErrorCode setTimeout(std::uint32_t milliseconds) override;
    ErrorCode clearTimeout() override;
    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override;
    ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) override;
    ErrorCode readExact(void* buffer, std::size_t length) override;
    ErrorCode writeAll(const void* buffer, std::size_t length) override;

    // Pause after which readSome returns once bytes have started to flow.
    static constexpr int kGapMilliseconds = 100;

private:
    ErrorCode openPath(const std::string& path);
    void close();

    int fd_ = -1;
    std::uint32_t timeout_ = 0;  // ms, 0 = no limit
};
