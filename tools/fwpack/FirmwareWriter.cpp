#include "tools/fwpack/FirmwareWriter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

void putText(ByteBuffer& out, std::size_t offset, const std::string& text, std::size_t width)
{
    std::memcpy(out.data() + offset, text.data(), std::min(text.size(), width));
}

void putBigEndian(ByteBuffer& out, std::size_t offset, std::uint32_t value)
{
    out[offset] = static_cast<std::uint8_t>(value >> 24);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    out[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    out[offset + 3] = static_cast<std::uint8_t>(value);
}

void putIds(ByteBuffer& out, std::size_t offset, const std::vector<std::uint8_t>& ids)
{
    std::copy_n(ids.begin(), std::min<std::size_t>(ids.size(), 16), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

void md5Of(const std::uint8_t* bytes, std::size_t count, std::uint8_t out[16])
{
    if (EVP_Digest(bytes, count, out, nullptr, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 failed");
}

void FirmwareWriter::addPartition(std::uint32_t type, std::uint32_t subtype, ByteBuffer data)
{
    partitions_.push_back({type, subtype, std::move(data)});
}

ByteBuffer FirmwareWriter::build() const
{
    std::size_t total = kHeaderSize;
    for (const auto& p : partitions_)
        total += kPartitionHeaderSize + p.data.size();
    ByteBuffer out(total, 0);

    putText(out, 16, "QV firmware   ", 14);
    out[30] = header_.headerVersion;
    putText(out, 31, header_.version, 6);
    putText(out, 37, header_.minimumVersion, 6);
    putBigEndian(out, 43, header_.build);
    putText(out, 111, header_.oem, 16);
    putText(out, 127, header_.product, 16);
    putIds(out, 143, header_.whitelist);
    putIds(out, 159, header_.blacklist);
    out[177] = header_.fourth;
    putText(out, 178, header_.platform, 16);

    std::size_t offset = kHeaderSize;
    for (const auto& p : partitions_) {
        const std::size_t end = offset + kPartitionHeaderSize + p.data.size();
        putText(out, offset, "QV partition   ", 15);
        out[offset + 15] = 4;
        putBigEndian(out, offset + 16, p.subtype);
        putBigEndian(out, offset + 20, static_cast<std::uint32_t>(end));
        putBigEndian(out, offset + 24, p.type);
        md5Of(p.data.data(), p.data.size(), out.data() + offset + 29);
        if (!p.data.empty())
            std::memcpy(out.data() + offset + kPartitionHeaderSize, p.data.data(), p.data.size());
        offset = end;
    }
    md5Of(out.data() + 16, out.size() - 16, out.data());
    return out;
}
