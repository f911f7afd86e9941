// What a simulated monitor sees of the unit: its address space and the jump
// that starts code. A plain RAM model is the default; a whole unit model
// (registers, applets, flash) takes its place behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>

class MemoryBus {
public:
    virtual ~MemoryBus() = default;

    virtual void readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length) = 0;
    virtual void writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length) = 0;
    // Transfers to code at address; returns when the simulated code is done.
    virtual void go(std::uint32_t address) = 0;

    // Single accesses; registers override these to react to them.
    virtual std::uint32_t readWord(std::uint32_t address);
    virtual void writeWord(std::uint32_t address, std::uint32_t value);
    virtual std::uint16_t readHalfword(std::uint32_t address);
    virtual void writeHalfword(std::uint32_t address, std::uint16_t value);
    virtual std::uint8_t readByte(std::uint32_t address);
    virtual void writeByte(std::uint32_t address, std::uint8_t value);

protected:
    MemoryBus() = default;
    MemoryBus(const MemoryBus&) = delete;
    MemoryBus& operator=(const MemoryBus&) = delete;
};
