#include "app/StreamSlotImage.h"

#include <algorithm>

namespace {

std::uint64_t roundUp(std::uint64_t value, std::uint64_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

StreamSlotImage StreamSlotImage::of(const std::vector<ByteBuffer>& writes, std::uint32_t size,
                                    std::uint32_t largestSector)
{
    StreamSlotImage image;
    image.bytes.assign(size, 0xFF);
    image.unsettled.assign(size, 0);
    if (writes.size() == 1) {
        // One write: every sector size leaves its bytes and 0xFF after them
        // up to the end of its sector; beyond that the flash keeps what it
        // holds, which then must read 0xFF for the largest sector.
        const ByteBuffer& write = writes.front();
        std::copy_n(write.begin(), std::min<std::size_t>(write.size(), size), image.bytes.begin());
        return image;
    }
    // Several writes: work out what each sector size leaves and keep the
    // bytes where they agree. A byte that no write's sectors reach keeps the
    // flash contents, which agree with anything.
    std::vector<std::uint8_t> settled(size, 0);
    ByteBuffer left(size);
    std::vector<std::uint8_t> reached(size);
    for (std::uint64_t sector = 1; sector <= largestSector; sector *= 2) {
        std::fill(reached.begin(), reached.end(), 0);
        for (const ByteBuffer& write : writes) {
            const auto erased = static_cast<std::size_t>(std::min<std::uint64_t>(roundUp(write.size(), sector), size));
            std::fill_n(left.begin(), erased, std::uint8_t{0xFF});
            std::copy_n(write.begin(), std::min(write.size(), erased), left.begin());
            std::fill_n(reached.begin(), erased, std::uint8_t{1});
        }
        for (std::size_t i = 0; i < size; ++i) {
            if (!reached[i])
                continue;
            if (!settled[i]) {
                settled[i] = 1;
                image.bytes[i] = left[i];
            } else if (image.bytes[i] != left[i]) {
                image.unsettled[i] = 1;
            }
        }
    }
    return image;
}
