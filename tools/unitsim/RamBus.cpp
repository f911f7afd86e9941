#include "tools/unitsim/RamBus.h"

#include <algorithm>
#include <cstring>

RamBus::Page* RamBus::page(std::uint32_t index, bool create)
{
    auto it = pages_.find(index);
    if (it != pages_.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto fresh = std::make_unique<Page>();
    fresh->fill(0);
    Page* raw = fresh.get();
    pages_.emplace(index, std::move(fresh));
    return raw;
}

void RamBus::readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length)
{
    // Addresses wrap at 4 GiB like the device's.
    while (length > 0) {
        const std::uint32_t offset = address & (kPageSize - 1);
        const std::size_t piece = std::min<std::size_t>(length, kPageSize - offset);
        const Page* p = page(address >> kPageBits, false);
        if (p != nullptr)
            std::memcpy(data, p->data() + offset, piece);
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
        std::memcpy(page(address >> kPageBits, true)->data() + offset, data, piece);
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
