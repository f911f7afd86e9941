#include "app/RecordingSamBaTty.h"

#include "app/RunRecord.h"
#include "base/StringHelpers.h"

RecordingSamBaTty::RecordingSamBaTty(std::unique_ptr<SamBaTty> inner, std::shared_ptr<RunRecord> record)
    : inner_(std::move(inner)), record_(std::move(record))
{
}

RecordingSamBaTty::~RecordingSamBaTty()
{
    // The channel below closes its port as it goes.
    inner_.reset();
    record_->event("close");
}

ErrorCode RecordingSamBaTty::open(const std::string& portName)
{
    const ErrorCode result = inner_->open(portName);
    record_->event("open " + RunRecord::resultField(result) + " " + portName);
    return result;
}

ErrorCode RecordingSamBaTty::flushInput()
{
    const ErrorCode result = inner_->flushInput();
    record_->event("flush " + RunRecord::resultField(result));
    return result;
}

ErrorCode RecordingSamBaTty::setTimeout(std::uint32_t milliseconds)
{
    record_->event(format("timeout %u", static_cast<unsigned>(milliseconds)));
    return inner_->setTimeout(milliseconds);
}

ErrorCode RecordingSamBaTty::clearTimeout()
{
    record_->event("timeout 0");
    return inner_->clearTimeout();
}

void RecordingSamBaTty::recordRead(const char* kind, std::size_t asked, long long started, ErrorCode result,
                                   const void* buffer, std::size_t count)
{
    record_->event(format("%s %zu %lld ", kind, asked, started) + RunRecord::resultField(result) + " " +
                   RunRecord::receivedField(buffer, count));
}

ErrorCode RecordingSamBaTty::readSome(std::size_t& count, void* buffer, std::size_t maxCount)
{
    const long long started = record_->now();
    const ErrorCode result = inner_->readSome(count, buffer, maxCount);
    recordRead("read-some", maxCount, started, result, buffer, count);
    return result;
}

ErrorCode RecordingSamBaTty::readExact(void* buffer, std::size_t length)
{
    // The channel leaves what came in the buffer but does not say how much;
    // a short read is kept whole and marked by its result.
    const long long started = record_->now();
    const ErrorCode result = inner_->readExact(buffer, length);
    recordRead("read-exact", length, started, result, buffer, result == 0 ? length : 0);
    return result;
}

ErrorCode RecordingSamBaTty::writeSome(std::size_t& count, const void* buffer, std::size_t length)
{
    const ErrorCode result = inner_->writeSome(count, buffer, length);
    record_->event(format("write %s %zu ", RunRecord::resultField(result).c_str(), count) +
                   RunRecord::sentField(buffer, length));
    return result;
}

ErrorCode RecordingSamBaTty::writeAll(const void* buffer, std::size_t length)
{
    const ErrorCode result = inner_->writeAll(buffer, length);
    record_->event(format("write %s %zu ", RunRecord::resultField(result).c_str(), result == 0 ? length : 0) +
                   RunRecord::sentField(buffer, length));
    return result;
}
