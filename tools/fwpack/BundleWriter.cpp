#include "tools/fwpack/BundleWriter.h"

#include <zlib.h>

#include <cstring>

namespace {

void putLe(ByteBuffer& out, std::size_t offset, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t crcOf(const std::uint8_t* data, std::size_t length)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

void padToBlock(ByteBuffer& out)
{
    out.resize((out.size() + BundleWriter::kBlock - 1) / BundleWriter::kBlock * BundleWriter::kBlock, 0);
}

void append(ByteBuffer& out, const ByteBuffer& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

void BundleWriter::addEnd()
{
    BundleElementSpec end;
    end.type = 255;
    end.end = true;
    elements_.push_back(end);
}

ByteBuffer BundleWriter::descriptor(const BundleElementSpec& element)
{
    ByteBuffer d(kDescriptorSize, 0);
    std::memcpy(d.data(), "ElemDesc", 8);
    putLe(d, 12, kDescriptorSize, 2);
    d[14] = 0;
    d[15] = static_cast<std::uint8_t>((element.trailing ? 0x01 : 0) | (element.end ? 0x02 : 0));
    putLe(d, 16, element.data.size(), 4);
    putLe(d, 20, static_cast<std::uint64_t>(element.data.size()) >> 32, 4);
    putLe(d, 24, crcOf(element.data.data(), element.data.size()), 4);
    d[28] = element.encoding;
    d[29] = element.type;
    putLe(d, 30, element.subtype, 2);
    putLe(d, 32, element.decodedLength.value_or(static_cast<std::uint32_t>(element.data.size())), 4);
    putLe(d, 8, crcOf(d.data() + 12, kDescriptorSize - 12), 4);
    return d;
}

ByteBuffer BundleWriter::build() const
{
    ByteBuffer out = prefix_;
    padToBlock(out);
    for (const auto& element : elements_) {
        if (element.trailing) {
            append(out, element.data);
            padToBlock(out);
            append(out, descriptor(element));
        } else {
            // The data follows the descriptor at the next multiple of 8: 40.
            append(out, descriptor(element));
            append(out, element.data);
        }
        padToBlock(out);
    }
    return out;
}
