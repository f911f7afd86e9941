#include "tools/unitsim/FlashModel.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

FlashModel::Timing FlashModel::Timing::typicalSpiNor()
{
    Timing timing;
    timing.pageProgram = std::chrono::microseconds(700);
    timing.sectorErase = std::chrono::microseconds(45000);
    timing.blockErase = std::chrono::microseconds(150000);
    return timing;
}

FlashModel::Timing FlashModel::Timing::worstSpiNor()
{
    Timing timing;
    timing.pageProgram = std::chrono::microseconds(3000);
    timing.sectorErase = std::chrono::microseconds(400000);
    timing.halfBlockSize = 32768;
    timing.halfBlockErase = std::chrono::microseconds(1600000);
    timing.blockErase = std::chrono::microseconds(2000000);
    return timing;
}

FlashModel::Timing FlashModel::Timing::worstParallelNor()
{
    Timing timing;
    timing.pageProgram = std::chrono::microseconds(3000);
    timing.sectorSize = 131072;
    timing.sectorErase = std::chrono::microseconds(3500000);
    timing.blockSize = 131072;
    timing.blockErase = std::chrono::microseconds(3500000);
    return timing;
}

FlashModel::~FlashModel()
{
    close();
}

bool FlashModel::open(const std::string& path, std::uint32_t size, bool keepContents)
{
    close();
    if (size == 0)
        return false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return false;
    }
    const std::uint64_t oldSize = keepContents ? static_cast<std::uint64_t>(status.st_size) : 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return false;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    data_ = static_cast<std::uint8_t*>(mapped);
    size_ = size;
    path_ = path;
    if (oldSize < size)
        std::memset(data_ + oldSize, 0xFF, size - oldSize);
    statistics_ = {};
    return true;
}

void FlashModel::close()
{
    if (data_ != nullptr) {
        ::msync(data_, size_, MS_SYNC);
        ::munmap(data_, size_);
        data_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = 0;
}

bool FlashModel::sync()
{
    return data_ != nullptr && ::msync(data_, size_, MS_SYNC) == 0;
}

bool FlashModel::inRange(std::uint32_t offset, std::uint32_t length) const
{
    return data_ != nullptr && offset <= size_ && length <= size_ - offset;
}

void FlashModel::busy(std::chrono::microseconds duration)
{
    if (duration.count() <= 0)
        return;
    statistics_.modelledBusyTime += duration;
    std::this_thread::sleep_for(duration);
}

bool FlashModel::erase(std::uint32_t offset, std::uint32_t length)
{
    if (!inRange(offset, length))
        return false;
    if (length != 0) {
        // The sectors the range touches, whole.
        const std::uint64_t first = offset / sectorSize_ * std::uint64_t{sectorSize_};
        const std::uint64_t last = (std::uint64_t{offset} + length + sectorSize_ - 1) / sectorSize_ * sectorSize_;
        offset = static_cast<std::uint32_t>(first);
        length = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, size_) - first);
    }
    std::memset(data_ + offset, 0xFF, length);
    ++statistics_.eraseOperations;
    statistics_.bytesErased += length;

    // Whole large blocks where aligned, sectors for the rest.
    std::chrono::microseconds duration{0};
    std::uint32_t address = offset;
    const std::uint32_t end = offset + length;
    while (address < end) {
        const std::uint32_t block = timing_.blockSize;
        const std::uint32_t sector = timing_.sectorSize == 0 ? 1 : timing_.sectorSize;
        const std::uint32_t half = timing_.halfBlockSize;
        if (block != 0 && address % block == 0 && end - address >= block) {
            duration += timing_.blockErase;
            address += block;
        } else if (half != 0 && address % half == 0 && end - address >= half) {
            duration += timing_.halfBlockErase;
            address += half;
        } else {
            duration += timing_.sectorErase;
            address += std::min(sector, end - address);
        }
    }
    busy(duration);
    return true;
}

bool FlashModel::program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
{
    if (!inRange(offset, length) || (data == nullptr && length != 0))
        return false;
    std::uint8_t* target = data_ + offset;
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t result = target[i] & data[i];
        if (result != data[i])
            ++statistics_.damagedBytes;
        target[i] = result;
    }
    ++statistics_.programOperations;
    statistics_.bytesProgrammed += length;
    if (timing_.pageSize != 0 && length != 0) {
        const std::uint32_t firstPage = offset / timing_.pageSize;
        const std::uint32_t lastPage = (offset + length - 1) / timing_.pageSize;
        busy(timing_.pageProgram * (lastPage - firstPage + 1));
    }
    return true;
}

bool FlashModel::read(std::uint32_t offset, std::uint8_t* data, std::uint32_t length) const
{
    if (!inRange(offset, length) || (data == nullptr && length != 0))
        return false;
    std::memcpy(data, data_ + offset, length);
    return true;
}
