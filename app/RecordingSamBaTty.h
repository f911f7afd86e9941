// A serial channel that writes every call on the channel below it into the
// run's record: open, flush, timeouts, each write's bytes and each read's
// bytes as they came. Whatever the channel below is (termios, a COM port),
// the protocol layers above see no difference.
#pragma once

#include "samba/SamBaTty.h"

#include <memory>

class RunRecord;

class RecordingSamBaTty : public SamBaTty {
public:
    RecordingSamBaTty(std::unique_ptr<SamBaTty> inner, std::shared_ptr<RunRecord> record);
    ~RecordingSamBaTty() override;

    ErrorCode open(const std::string& portName) override;
    ErrorCode flushInput() override;
    ErrorCode setTimeout(std::uint32_t milliseconds) override;
    ErrorCode clearTimeout() override;
    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override;
    ErrorCode writeSome(std::size_t& count, const void* buffer, std::size_t length) override;
    ErrorCode readExact(void* buffer, std::size_t length) override;
    ErrorCode writeAll(const void* buffer, std::size_t length) override;

private:
    void recordRead(const char* kind, std::size_t asked, long long started, ErrorCode result, const void* buffer,
                    std::size_t count);

    std::unique_ptr<SamBaTty> inner_;
    std::shared_ptr<RunRecord> record_;
};
