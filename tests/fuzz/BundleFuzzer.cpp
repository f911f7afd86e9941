// The bundle iterator on arbitrary input, as the recovery flow uses it, with
// and without direct access to the bytes.
//
// Input: byte 0 = context flags (bits 0-1), strict (bit 2), repair descriptor
// CRCs (bit 3), no map (bit 4); then the bundle.
#include "FuzzQuiet.h"

#include "firmware/bundle/api.h"
#include "firmware/bundle/mem_data_handler.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Gives every "ElemDesc" at a block boundary a matching descriptor CRC.
void repairCrcs(std::vector<std::uint8_t>& bundle)
{
    for (std::size_t at = 0; at + 24 <= bundle.size(); at += 1024) {
        if (std::memcmp(&bundle[at], "ElemDesc", 8) != 0)
            continue;
        const std::size_t length = bundle[at + 12] | (bundle[at + 13] << 8);
        if (length < 24 || length > bundle.size() - at)
            continue;
        const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), &bundle[at + 12],
                                                          static_cast<uInt>(length - 12)));
        for (int i = 0; i < 4; ++i)
            bundle[at + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzQuietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint32_t flags = data[0] & 0x03;
    const bool strict = (data[0] & 0x04) != 0;
    std::vector<std::uint8_t> bundle(data + 1, data + size);
    if (data[0] & 0x08)
        repairCrcs(bundle);

    mem_data_handler handler;
    mem_data_handler_init(&handler, bundle.data(), bundle.size(), bundle.size());
    if (data[0] & 0x10)
        handler.ops.map = nullptr;
    bundle_ctx ctx;
    require(bundle_ctx_init(&ctx, flags, &handler.ops) == 0);

    // Staging as the recovery flow does it: copy each element, clipped.
    std::vector<std::uint8_t> staged;
    bundle_elem elem;
    std::size_t count = 0;
    bool readError = false;
    while (bundle_next_elem(&ctx, &elem, strict, &readError)) {
        require(++count <= bundle.size() / 1024 + 1);
        const std::uint64_t offset = bundle_elem_offset(&elem);
        const std::uint64_t total = bundle_elem_total_len(&elem);
        require(offset < bundle.size());
        require(bundle_elem_data_offset(&elem) <= bundle.size());
        if (!(flags & BUNDLE_ALLOW_TRUNCATED))
            require(bundle_elem_data_offset(&elem) + bundle_elem_len(&elem) <= bundle.size());
        const void* mapped = bundle_elem_data(&elem);
        if (mapped != nullptr)
            require(mapped == bundle.data() + bundle_elem_data_offset(&elem));
        std::uint32_t crc = 0;
        bundle_elem_data_crc(&elem, &crc);
        bundle_elem_type(&elem);
        bundle_elem_subtype(&elem);
        bundle_elem_encoding(&elem);
        bundle_elem_decoded_len(&elem);
        const std::uint64_t room = bundle.size() - staged.size();
        const std::uint64_t available = bundle.size() - offset;
        const std::uint64_t n = std::min({total, room, available});
        staged.insert(staged.end(), bundle.begin() + static_cast<std::ptrdiff_t>(offset),
                      bundle.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
    require(!readError);
    require(!bundle_next_elem(&ctx, &elem, strict, nullptr));
    return 0;
}
