// Source and sink of one plan entry's data. The recovery driver provides the
// implementations; the area record owns one.
#pragma once

#include <cstdint>
#include <string>

class IoHelper {
public:
    virtual ~IoHelper() = default;
    virtual std::string name() const = 0;
    // Total number of bytes the helper holds.
    virtual bool size(std::uint32_t& length) const = 0;
    // Copies up to maxLength bytes from the current position and advances it.
    virtual bool read(std::uint32_t& count, std::uint8_t* buffer, std::uint32_t maxLength) = 0;
    // Stores bytes at the current position.
    virtual bool write(std::uint32_t& count, const std::uint8_t* data, std::uint32_t length) = 0;
    // Goes back to the first byte, so that what was written can be compared
    // with what the flash gives back; false when the helper cannot.
    virtual bool rewind() { return false; }
};
