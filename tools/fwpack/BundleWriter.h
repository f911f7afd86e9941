// Lays out bundles of elements, optionally behind a SquashFS image, for
// tests and demonstrations.
#pragma once

#include "base/Types.h"

#include <cstdint>
#include <optional>
#include <vector>

struct BundleElementSpec {
    std::uint8_t type = 0;
    std::uint16_t subtype = 0;
    ByteBuffer data;
    bool trailing = false;  // data before the descriptor
    bool end = false;       // end element (type 255, no data)
    std::uint8_t encoding = 1;
    std::optional<std::uint32_t> decodedLength{};  // default: the data's length
};

class BundleWriter {
public:
    static constexpr std::size_t kBlock = 1024;
    static constexpr std::size_t kDescriptorSize = 40;

    // Bytes placed before the first element (a SquashFS image).
    void setPrefix(ByteBuffer prefix) { prefix_ = std::move(prefix); }
    void addElement(BundleElementSpec element) { elements_.push_back(std::move(element)); }
    void addEnd();
    ByteBuffer build() const;

    // A 40-byte descriptor with its CRC.
    static ByteBuffer descriptor(const BundleElementSpec& element);

private:
    ByteBuffer prefix_;
    std::vector<BundleElementSpec> elements_;
};
