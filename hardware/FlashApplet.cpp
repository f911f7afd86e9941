/*
 * Erases, reads and writes flash in pieces that fit the applet's transfer buffer. Initialisation
 * takes the page size, erase block sizes and buffer from the applet's reply, and the other
 * operations depend on those values, so each one first makes sure the applet is loaded and
 * accepted. Addresses and lengths are in bytes on this side and become page numbers and page
 * counts in the commands. Data passes through the buffer on the unit: a read command fills it
 * before it is fetched, while a write sends it before the command.
 */
#include "hardware/FlashApplet.h"

#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <algorithm>
#include <bit>

namespace {

// Consecutive erase blocks of equal size, kept as one entry; address and blockSize are in bytes.
struct EraseRun {
    std::uint32_t address;
    std::uint32_t blockSize;
    std::uint32_t count;
};

std::uint32_t roundUp(std::uint32_t value, std::uint32_t multiple)
{
    // With 256-byte pages, 904 becomes 1024 while 512 and 0 stay as they are. The multiple must
    // not be zero.
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

FlashApplet::FlashApplet(SamBaLink& link, const AppletImage& image, std::uint32_t consoleSelector,
                         std::uint32_t traceLevel, const std::array<std::uint32_t, 4>& parameters)
    : Applet(link, image, consoleSelector, traceLevel), parameters_(parameters)
{
}

bool FlashApplet::initialize()
{
    if (!uploadAndInitialize(parameters_, false))
        return false;
    // A refused geometry leaves the applet not ready, so the next operation
    // initialises it again instead of working with the refused values.
    ready_ = acceptGeometry();
    return ready_;
}

bool FlashApplet::acceptGeometry()
{
    const std::uint32_t pageSize = replyResult(2);
    const std::uint32_t pageCount = replyResult(3);
    const std::uint32_t eraseMask = replyResult(4);
    // Everything below divides by the page size.
    if (pageSize == 0 || !std::has_single_bit(pageSize)) {
        LOG_ERROR("%s: Invalid page size %u", name(), pageSize);
        return false;
    }
    // Collected in a local and stored only when every check has passed, so a refused reply leaves
    // the earlier geometry untouched.
    FlashInfo info;
    info.pageSize = pageSize;
    info.pageCount = pageCount;
    // Bit n of the mask stands for an erase block of pageSize << n bytes. Going down from bit 31
    // lists the largest first: 256-byte pages with mask 0x110 give 65536, then 4096.
    for (int bit = 31; bit >= 0; --bit) {
        if ((eraseMask >> bit) & 1u) {
            // Shifting in 64 bits makes an oversized block visible instead of wrapping to a small
            // one: 256 << 24 is 0x100000000 and is refused.
            const std::uint64_t size = std::uint64_t(pageSize) << bit;
            if (size > 0xFFFFFFFFu) {
                LOG_ERROR("%s: Flash size too large", name());
                return false;
            }
            info.eraseBlockSizes.push_back(static_cast<std::uint32_t>(size));
        }
    }
    const std::uint64_t flashSize = std::uint64_t(pageSize) * pageCount;
    if (flashSize > 0xFFFFFFFFu) {
        LOG_ERROR("%s: Flash size too large", name());
        return false;
    }
    info.flashSize = static_cast<std::uint32_t>(flashSize);

    const std::uint32_t bufferSize = replyResult(1);
    if (bufferSize == 0) {
        LOG_ERROR("%s: Buffer size is zero", name());
        return false;
    }
    // A buffer below one page would move nothing per exchange.
    if (std::min(bufferSize, kMaxBufferSize) < pageSize) {
        LOG_ERROR("%s: Buffer size %u is smaller than one page", name(), bufferSize);
        return false;
    }
    info_ = std::move(info);
    state_->bufferAddress = replyResult(0);
    state_->bufferSize = std::min(bufferSize, kMaxBufferSize);
    return true;
}

std::uint32_t FlashApplet::chunkSize() const
{
    // Drops the part of the buffer that cannot hold a whole page: 10000 bytes with 4096-byte pages
    // give 8192. The result is at least one page because acceptGeometry refuses smaller buffers.
    return state_->bufferSize / info_.pageSize * info_.pageSize;
}

bool FlashApplet::info(FlashInfo& out)
{
    if (!ensureLoaded())
        return false;
    out = info_;
    return true;
}

bool FlashApplet::erase(std::uint32_t start, std::uint32_t length, const EraseProgress& progress)
{
    if (!ensureLoaded())
        return false;

    // The whole range is split into blocks before the first erase command, so a range that does
    // not fit the block sizes is refused with the flash still untouched.
    std::vector<EraseRun> runs;
    const std::uint64_t end = std::uint64_t(start) + length;
    for (std::uint64_t address = start; address < end;) {
        std::uint32_t blockSize = 0;
        const ErrorCode error = Hardware::findEraseBlock(info_, static_cast<std::uint32_t>(address),
                                                         static_cast<std::uint32_t>(end - address), blockSize);
        if (error != err::kSuccess) {
            LOG_ERROR_CODE(error, "Invalid erase block range 0x%08x:0x%08x", start, length);
            return false;
        }
        if (!runs.empty() && runs.back().blockSize == blockSize)
            ++runs.back().count;
        else
            runs.push_back({static_cast<std::uint32_t>(address), blockSize, 1});
        address += blockSize;
    }

    if (progress && !progress(0))
        return false;
    // Counts bytes, not blocks, for the progress callback. Returning false from the callback stops
    // the erase, but blocks already erased stay erased.
    std::uint32_t erased = 0;
    for (const EraseRun& run : runs) {
        for (std::uint32_t i = 0; i < run.count; ++i) {
            const std::uint32_t address = run.address + i * run.blockSize;
            LOG_DEBUG("%s: Erasing %u bytes at 0x%08x", name(), run.blockSize, address);
            // Both arguments are in pages: 4096 bytes at 0x12000 with 256-byte pages become page
            // 0x120, count 16. The loop variable hides the method of the same name, hence this->.
            if (!this->run(APPLET_CMD_ERASE_PAGES, {address / info_.pageSize, run.blockSize / info_.pageSize},
                           false))
                return false;
            if (replyStatus() != 0) {
                LOG_ERROR("%s: Erasing flash failed()", name());
                return false;
            }
            erased += run.blockSize;
            if (progress && !progress(erased))
                return false;
        }
    }
    return true;
}

bool FlashApplet::read(std::uint32_t start, std::uint32_t length, const DataSink& sink)
{
    if (!ensureLoaded())
        return false;
    if (ErrorCode error = Hardware::checkFlashRange(info_, start, length, false); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Invalid flash address 0x%08x:0x%08x", start, length);
        return false;
    }
    const std::uint32_t chunk = chunkSize();
    ByteBuffer buffer(chunk);
    // Called with no data before the first command, which gives the sink a chance to refuse.
    if (!sink(buffer.data(), 0))
        return false;
    for (std::uint32_t offset = 0; offset < length;) {
        std::uint32_t count = chunk;
        std::uint32_t size = chunk;
        // The applet reads whole pages, but the sink gets only what was asked for. With 256-byte
        // pages and a 4096-byte chunk, 5000 bytes end in a piece with count 904 and size 1024. The
        // rounded size still fits the buffer, as a chunk is itself whole pages.
        if (length - offset < chunk) {
            count = length - offset;
            size = roundUp(count, info_.pageSize);
        }
        const std::uint32_t address = start + offset;
        LOG_DEBUG("%s: Reading %u bytes at 0x%08x", name(), size, address);
        if (!run(APPLET_CMD_READ_PAGES, {address / info_.pageSize, size / info_.pageSize}, false))
            return false;
        if (replyStatus() != 0) {
            LOG_ERROR("%s: Reading flash failed()", name());
            return false;
        }
        if (ErrorCode error = link_.receiveBuffer(state_, buffer.data(), size); error != err::kSuccess) {
            LOG_ERROR_CODE(error, "%s: Receiving buffer failed", name());
            return false;
        }
        if (!sink(buffer.data(), count))
            return false;
        offset += count;
    }
    return true;
}

bool FlashApplet::write(std::uint32_t start, std::uint32_t length, const DataSource& source)
{
    if (!ensureLoaded())
        return false;
    if (ErrorCode error = Hardware::checkFlashRange(info_, start, length, false); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Invalid flash address 0x%08x:0x%08x", start, length);
        return false;
    }
    const std::uint32_t chunk = chunkSize();
    ByteBuffer buffer(chunk);
    std::uint32_t n = 0;
    for (std::uint32_t offset = 0; offset < length;) {
        // Never ask for more than the area holds, so a generous source
        // cannot push bytes past its end.
        const std::uint32_t wanted = std::min(chunk, length - offset);
        // The count goes in as the number of bytes wanted and comes back as the number delivered,
        // which may be smaller.
        n = wanted;
        if (!source(buffer.data(), n))
            return false;
        if (n > wanted) {
            LOG_ERROR("%s: Data source delivered %u bytes, %u requested", name(), n, wanted);
            return false;
        }
        // The next piece starts where this one ends; off a page boundary it
        // would be written onto the wrong page.
        if (n < wanted && n % info_.pageSize != 0) {
            LOG_ERROR("%s: Data source delivered %u bytes, not whole pages, %u bytes before the end", name(), n,
                      length - offset);
            return false;
        }
        std::uint32_t size = chunk;
        if (n < chunk) {
            size = roundUp(n, info_.pageSize);
            // Fills the rest of the last page with the erased value of flash, so stale buffer
            // bytes are not written: 904 bytes of data get 120 bytes of padding.
            std::fill(buffer.begin() + n, buffer.begin() + size, std::uint8_t{0xFF});
        }
        const std::uint32_t address = start + offset;
        LOG_DEBUG("%s: Writing %u bytes at 0x%08x", name(), size, address);
        if (ErrorCode error = link_.sendBuffer(state_, buffer.data(), size); error != err::kSuccess) {
            LOG_ERROR_CODE(error, "%s: Sending buffer failed", name());
            return false;
        }
        if (!run(APPLET_CMD_WRITE_PAGES, {address / info_.pageSize, size / info_.pageSize}, false))
            return false;
        if (replyStatus() != 0) {
            LOG_ERROR("%s: Writing flash failed()", name());
            return false;
        }
        // Advances by the data delivered, not the padded size. A short piece in the middle is
        // whole pages, so the next address stays on a page boundary.
        offset += n;
    }
    // Lets the source account for the last chunk.
    return source(buffer.data(), n);
}
