#include "app/BlockComparer.h"

#include "base/diag_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool allErased(const std::uint8_t* data, std::uint32_t count)
{
    return std::all_of(data, data + count, [](std::uint8_t byte) { return byte == 0xFF; });
}

// Whether count bytes read at index of the target are what the plan leaves.
bool asPlanned(const SlotTarget& target, std::uint32_t index, const std::uint8_t* data, std::uint32_t count)
{
    const std::uint32_t end = index + count;
    if (!target.unsettled.empty() &&
        std::find(target.unsettled.begin() + index, target.unsettled.begin() + end, 1) != target.unsettled.begin() + end)
        return false;
    const std::uint32_t stagedEnd = target.writeOffset + static_cast<std::uint32_t>(target.staged.size());
    std::uint32_t at = index;
    if (at < target.writeOffset) {
        const std::uint32_t n = std::min(end, target.writeOffset) - at;
        if (!allErased(data, n))
            return false;
        at += n;
    }
    if (at < end && at < stagedEnd) {
        const std::uint32_t n = std::min(end, stagedEnd) - at;
        if (std::memcmp(data + (at - index), target.staged.data() + (at - target.writeOffset), n) != 0)
            return false;
        at += n;
    }
    return at >= end || allErased(data + (at - index), end - at);
}

}  // namespace

BlockComparer::BlockComparer(Hardware& hardware, AreaProgress progress, StopCheck stop)
    : reader_(hardware, std::move(progress), std::move(stop))
{
}

bool BlockComparer::compare(const SlotTarget& target, std::vector<ComparedBlock>& blocks)
{
    stopped_ = false;
    blocks.clear();
    std::vector<std::uint32_t> starts;  // inside the area
    std::uint32_t start = 0;
    for (const std::uint32_t size : target.blockSizes) {
        blocks.push_back({target.offset + start, size, BlockVerdict::Same});
        starts.push_back(start);
        start += size;
    }
    std::vector<bool> same(blocks.size(), true), erased(blocks.size(), true);
    std::size_t block = 0;
    LOG_DEBUG("Comparing %u bytes of '%s' at 0x%08x", target.size, target.name.c_str(), target.offset);
    const AreaReader::Consumer take = [&](std::uint32_t offset, const std::uint8_t* data, std::uint32_t count) {
        // Pieces arrive in order; each may span several blocks.
        while (count > 0) {
            while (offset >= starts[block] + blocks[block].size)
                ++block;
            const std::uint32_t n = std::min(count, starts[block] + blocks[block].size - offset);
            if (same[block] && !asPlanned(target, offset, data, n))
                same[block] = false;
            if (erased[block] && !allErased(data, n))
                erased[block] = false;
            offset += n;
            data += n;
            count -= n;
        }
        return true;
    };
    switch (reader_.read(target.name, target.offset, target.size, take)) {
    case AreaReader::Outcome::Complete:
        break;
    case AreaReader::Outcome::Stopped:
        stopped_ = true;
        return false;
    default:
        std::fputs("\n", stdout);
        LOG_ERROR("Comparison failed, nothing has been erased: cannot read '%s' from the unit", target.name.c_str());
        return false;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        blocks[i].verdict = same[i] ? BlockVerdict::Same : erased[i] ? BlockVerdict::Erased : BlockVerdict::Differs;
    return true;
}
