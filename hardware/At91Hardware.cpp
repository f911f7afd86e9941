/*
 * Routes flash and restart requests to whichever applets the concrete unit has created, and fails
 * with a logged error when the applet is absent. RAM reading is refused by default; a derived
 * class with a standard link can build it on the chunked reader at the end.
 */
#include "hardware/At91Hardware.h"

#include "base/diag_api.h"
#include "samba/StandardSamBaLink.h"

#include <algorithm>

At91Hardware::~At91Hardware() = default;

bool At91Hardware::noFlashApplet() const
{
    LOG_ERROR("Accessing flash memory not supported for this device");
    return false;
}

bool At91Hardware::flashInfo(FlashInfo& info)
{
    return flashApplet_ ? flashApplet_->info(info) : noFlashApplet();
}

bool At91Hardware::eraseFlash(MemoryArea& area, const EraseProgress& progress)
{
    return flashApplet_ ? flashApplet_->erase(area.offset, area.size, progress) : noFlashApplet();
}

bool At91Hardware::writeFlash(MemoryArea& area, const DataSource& source)
{
    return flashApplet_ ? flashApplet_->write(area.offset, area.size, source) : noFlashApplet();
}

bool At91Hardware::readFlash(MemoryArea& area, const DataSink& sink)
{
    return flashApplet_ ? flashApplet_->read(area.offset, area.size, sink) : noFlashApplet();
}

bool At91Hardware::readRam(MemoryArea&, const DataSink&)
{
    LOG_ERROR("Accessing RAM not supported for this device");
    return false;
}

bool At91Hardware::restart()
{
    if (!resetApplet_) {
        LOG_ERROR("Restarting not supported for this device");
        return false;
    }
    return resetApplet_->resetDevice();
}

bool At91Hardware::readRamThroughLink(StandardSamBaLink& link, std::uint32_t start, std::uint32_t length,
                                      const DataSink& sink)
{
    if (ErrorCode error = checkRamRange(start, length); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Invalid RAM address range 0x%08x:0x%08x", start, length);
        return false;
    }
    ByteBuffer buffer(kRamReadChunk);
    // An empty call comes before any transfer, so the sink can refuse early. A zero length ends
    // after this call and succeeds.
    if (!sink(buffer.data(), 0))
        return false;
    for (std::uint32_t offset = 0; offset < length;) {
        // The last piece is cut to what remains, so the offset lands exactly on length: 0x90000
        // bytes go as 0x40000, 0x40000 and 0x10000.
        const std::uint32_t n = std::min(kRamReadChunk, length - offset);
        if (ErrorCode error = link.readMemory(kRamBase + start + offset, buffer.data(), n);
            error != err::kSuccess) {
            LOG_ERROR_CODE(error, "Receiving RAM data failed");
            return false;
        }
        if (!sink(buffer.data(), n))
            return false;
        offset += n;
    }
    return true;
}
