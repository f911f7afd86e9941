#include "tools/unitsim/RamBus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

void RamBus::Unmap::operator()(std::uint8_t* region) const
{
    ::munmap(region, kPageSize);
}

std::uint8_t* RamBus::page(std::uint32_t index, bool create)
{
    auto it = pages_.find(index);
    if (it != pages_.end())
        return it->second.get();
    if (!create)
        return nullptr;
    // Twice the size, to cut out an aligned region (huge pages need the alignment).
    void* raw = ::mmap(nullptr, 2 * kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(raw);
    const std::uintptr_t misalignment = reinterpret_cast<std::uintptr_t>(start) & (kPageSize - 1);
    std::uint8_t* aligned = start + (misalignment != 0 ? kPageSize - misalignment : 0);
    if (aligned > start)
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (std::uint8_t* end = aligned + kPageSize; end < start + 2 * kPageSize)
        ::munmap(end, static_cast<std::size_t>(start + 2 * kPageSize - end));
    ::madvise(aligned, kPageSize, MADV_HUGEPAGE);
    pages_.emplace(index, Region(aligned));
    return aligned;
}

void RamBus::readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length)
{
    // Addresses wrap at 4 GiB like the device's.
    while (length > 0) {
        const std::uint32_t offset = address & (kPageSize - 1);
        const std::size_t piece = std::min<std::size_t>(length, kPageSize - offset);
        const std::uint8_t* p = page(address >> kPageBits, false);
        if (p != nullptr)
            std::memcpy(data, p + offset, piece);
        else
            std::memset(data, 0, piece);
        data += piece;
        length -= piece;
        address += static_cast<std::uint32_t>(piece);
    }
}

void RamBus::writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const std::uint32_t offset = address & (kPageSize - 1);
        const std::size_t piece = std::min<std::size_t>(length, kPageSize - offset);
        std::memcpy(page(address >> kPageBits, true) + offset, data, piece);
        data += piece;
        length -= piece;
        address += static_cast<std::uint32_t>(piece);
    }
}

void RamBus::go(std::uint32_t address)
{
    lastGo_ = address;
    ++goCount_;
    if (!completeAppletsOnGo_)
        return;
    // Mailbox at address + 4: command word, then status word.
    const std::uint32_t mailbox = address + 4;
    writeWord(mailbox + 4, 0);
    writeWord(mailbox, ~readWord(mailbox));
}
