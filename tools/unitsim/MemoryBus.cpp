#include "tools/unitsim/MemoryBus.h"

namespace {

std::uint32_t fromLittleEndian(const std::uint8_t* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

void toLittleEndian(std::uint32_t value, std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint32_t MemoryBus::readWord(std::uint32_t address)
{
    std::uint8_t bytes[4];
    readBlock(address, bytes, sizeof(bytes));
    return fromLittleEndian(bytes, sizeof(bytes));
}

void MemoryBus::writeWord(std::uint32_t address, std::uint32_t value)
{
    std::uint8_t bytes[4];
    toLittleEndian(value, bytes, sizeof(bytes));
    writeBlock(address, bytes, sizeof(bytes));
}

std::uint16_t MemoryBus::readHalfword(std::uint32_t address)
{
    std::uint8_t bytes[2];
    readBlock(address, bytes, sizeof(bytes));
    return static_cast<std::uint16_t>(fromLittleEndian(bytes, sizeof(bytes)));
}

void MemoryBus::writeHalfword(std::uint32_t address, std::uint16_t value)
{
    std::uint8_t bytes[2];
    toLittleEndian(value, bytes, sizeof(bytes));
    writeBlock(address, bytes, sizeof(bytes));
}

std::uint8_t MemoryBus::readByte(std::uint32_t address)
{
    std::uint8_t byte = 0;
    readBlock(address, &byte, 1);
    return byte;
}

void MemoryBus::writeByte(std::uint32_t address, std::uint8_t value)
{
    writeBlock(address, &value, 1);
}
