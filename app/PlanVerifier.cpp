#include "app/PlanVerifier.h"

#include "base/Types.h"
#include "base/diag_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

PlanVerifier::PlanVerifier(Hardware& hardware, AreaProgress progress, StopCheck stop)
    : reader_(hardware, std::move(progress), std::move(stop))
{
}

// Writes are checked, but for one that a later write into the same slot
// replaces (two partitions of a file for one slot: the last one wins); an
// erase only when no write follows it, since the write that follows one
// checks what the operator cares about.
bool PlanVerifier::isChecked(const FlashPlan& plan, std::size_t index)
{
    const std::vector<PlanEntry>& entries = plan.entries();
    if (entries[index].operation == PlanOperation::Write) {
        const MemoryArea& area = entries[index].area;
        return std::none_of(entries.begin() + static_cast<std::ptrdiff_t>(index) + 1, entries.end(),
                            [&area](const PlanEntry& later) {
                                return later.operation == PlanOperation::Write && later.area.name == area.name &&
                                       later.area.offset == area.offset;
                            });
    }
    return entries[index].operation == PlanOperation::Erase &&
           (index + 1 == entries.size() || entries[index + 1].operation != PlanOperation::Write);
}

std::uint32_t PlanVerifier::bytesToCheck(const FlashPlan& plan)
{
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < plan.entries().size(); ++i) {
        if (isChecked(plan, i))
            total += plan.entries()[i].area.size;
    }
    return total;
}

bool PlanVerifier::verify(FlashPlan& plan)
{
    stopped_ = false;
    for (std::size_t i = 0; i < plan.entries().size(); ++i) {
        if (isChecked(plan, i) && !verifyEntry(plan.entries()[i]))
            return false;
    }
    LOG_DEBUG("Verified %u bytes", bytesToCheck(plan));
    return true;
}

bool PlanVerifier::verifyEntry(PlanEntry& entry)
{
    MemoryArea& area = entry.area;
    const bool erased = entry.operation == PlanOperation::Erase;
    if (!erased && (!area.dataSource || !area.dataSource->rewind())) {
        LOG_ERROR("Internal error: Cannot read the data of '%s' again", area.name.c_str());
        return false;
    }
    LOG_DEBUG("Verifying %u bytes of '%s' at 0x%08x", area.size, area.name.c_str(), area.offset);
    ByteBuffer expected;
    std::uint32_t differsAt = 0;
    const AreaReader::Consumer compare = [&](std::uint32_t offset, const std::uint8_t* data, std::uint32_t count) {
        const std::uint8_t* end = data + count;
        const std::uint8_t* first = end;
        if (erased) {
            first = std::find_if(data, end, [](std::uint8_t byte) { return byte != 0xFF; });
        } else {
            // One piece of the staged bytes at a time, never the whole area.
            expected.resize(count);
            std::uint32_t got = 0;
            if (!area.dataSource->read(got, expected.data(), count) || got != count) {
                differsAt = offset + got;
                return false;
            }
            if (std::memcmp(data, expected.data(), count) != 0)
                first = std::mismatch(data, end, expected.data()).first;
        }
        differsAt = offset + static_cast<std::uint32_t>(first - data);
        return first == end;
    };
    const AreaReader::Outcome outcome = reader_.read(area.name, area.offset, area.size, compare);
    switch (outcome) {
    case AreaReader::Outcome::Complete:
        return true;
    case AreaReader::Outcome::Stopped:
        stopped_ = true;
        return false;
    case AreaReader::Outcome::Failed:
        std::fputs("\n", stdout);
        LOG_ERROR("Verification failed: cannot read back '%s'", area.name.c_str());
        return false;
    case AreaReader::Outcome::Short:
        differsAt = reader_.bytesRead();
        break;
    case AreaReader::Outcome::Refused:
        break;
    }
    std::fputs("\n", stdout);
    LOG_ERROR("Verification failed: '%s' differs at offset 0x%08x", area.name.c_str(), differsAt);
    return false;
}
