// Small types that travel between the layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

using ByteBuffer = std::vector<std::uint8_t>;

// Fills the buffer with at most count bytes and sets count to what it
// delivered; false stops the operation. Each call also means the bytes of the
// previous call have been used.
using DataSource = std::function<bool(std::uint8_t* buffer, std::uint32_t& count)>;
// Consumes count bytes; false stops the operation.
using DataSink = std::function<bool(const std::uint8_t* data, std::uint32_t count)>;
// Bytes erased so far; false stops the erase before its next step.
using EraseProgress = std::function<bool(std::uint32_t erased)>;
