// An in-process byte channel to a simulated monitor: what the host writes is
// handed to the monitor at once and its answer queued for reading. Once the
// line is down every call fails like a vanished serial device.
#pragma once

#include "samba/SamBaTty.h"
#include "tools/unitsim/SerialMonitor.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

class MonitorTty : public SamBaTty {
public:
    MonitorTty(SerialMonitor& monitor, std::function<bool()> lineDown)
        : monitor_(monitor), lineDown_(std::move(lineDown))
    {
    }

    ErrorCode open(const std::string&) override { return down() ? EIO : 0; }
    ErrorCode flushInput() override
    {
        pending_.clear();
        return down() ? EIO : 0;
    }
    ErrorCode setTimeout(std::uint32_t) override { return 0; }
    ErrorCode clearTimeout() override { return 0; }

    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override
    {
        count = 0;
        if (maxCount == 0)
            return 0;
        if (pending_.empty())
            return down() ? EIO : err::samba::kTimeout;
        count = take(buffer, maxCount);
        return 0;
    }
    ErrorCode readExact(void* buffer, std::size_t length) override
    {
        if (pending_.size() < length && down())
            return EIO;
        const std::size_t got = take(buffer, length);
        return got == length ? 0 : err::samba::kTimeout;
    }
    ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) override
    {
        count = 0;
        if (down())
            return EIO;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        ++writes_;
        bytesWritten_ += length;
        ByteBuffer out;
        monitor_.receive(bytes, length, out);
        pending_.insert(pending_.end(), out.begin(), out.end());
        count = length;
        return 0;
    }
    ErrorCode writeAll(const void* buffer, std::size_t length) override
    {
        std::size_t count = 0;
        if (ErrorCode error = writeSome(count, buffer, length); error != 0)
            return error;
        return count == length ? 0 : err::samba::kTimeout;
    }

    std::size_t writes() const { return writes_; }
    std::size_t bytesWritten() const { return bytesWritten_; }

private:
    bool down() const { return lineDown_ && lineDown_(); }
    std::size_t take(void* buffer, std::size_t maxCount)
    {
        const std::size_t n = std::min(maxCount, pending_.size());
        std::copy_n(pending_.begin(), n, static_cast<std::uint8_t*>(buffer));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    SerialMonitor& monitor_;
    std::function<bool()> lineDown_;
    std::deque<std::uint8_t> pending_;
    std::size_t writes_ = 0;
    std::size_t bytesWritten_ = 0;
};
