#include "app/AreaReader.h"

#include "hardware/Hardware.h"

AreaReader::AreaReader(Hardware& hardware, AreaProgress progress, StopCheck stop)
    : hardware_(hardware), progress_(std::move(progress)), stop_(std::move(stop))
{
}

AreaReader::Outcome AreaReader::read(const std::string& name, std::uint32_t offset, std::uint32_t size,
                                     const Consumer& consume)
{
    MemoryArea area;
    area.target = MemoryTarget::Flash;
    area.offset = offset;
    area.size = size;
    area.name = name;
    done_ = 0;
    bool refused = false;
    bool stopped = false;
    if (progress_)
        progress_(0, size);
    const bool ok = hardware_.readFlash(area, [&](const std::uint8_t* data, std::uint32_t count) {
        if (count == 0)
            return true;
        // More than was asked for is not the area's.
        if (count > size - done_)
            count = size - done_;
        if (!consume(done_, data, count)) {
            refused = true;
            return false;
        }
        done_ += count;
        if (progress_)
            progress_(done_, size);
        if (done_ < size && stop_ && stop_()) {
            stopped = true;
            return false;
        }
        return true;
    });
    if (refused)
        return Outcome::Refused;
    if (stopped)
        return Outcome::Stopped;
    if (!ok)
        return Outcome::Failed;
    return done_ == size ? Outcome::Complete : Outcome::Short;
}
